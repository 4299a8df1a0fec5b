// The converter's side of the page: runs in a module worker so that the page
// never freezes, and is thrown away whole when the user cancels. It calls the
// library (huevat.wasm) through the few functions of web/glue.c.
import loadHuevat from "./huevat.js";

// What the library reports goes to whoever listens at the moment.
const listen = { log: () => {}, progress: () => {}, stats: () => {}, pixels: () => {} };
let lastError = null;
const ready = loadHuevat({
  onLog: (line) => listen.log(line),
  onProgress: (pass, done, total) => listen.progress(pass, done, total),
  onError: (code, text) => (lastError = { code, text }),
  onStats: (stats) => listen.stats(stats),
  onPixels: (result) => listen.pixels(result),
  print: () => {},
  printErr: () => {},
});

const Format = { auto: 0, tga: 1, gif: 2, pcx: 3, png: 6 };
const Kind = { 8: 1, g: 2, 16: 3, 24: 4, 32: 5 };
const Method = { d: 0, l: 1, n: 2 };
const Predither = { dither: 0, cut: 1, none: 2 };
const HistogramRead = 2;

class Failure extends Error {}

// The library's calls, each checked: a failure throws with its message.
function library(m) {
  const check = (code, what) => {
    if (code !== 0) throw new Failure(lastError?.text || what);
  };
  const handle = (pointer, what) => {
    if (!pointer) throw new Failure(lastError?.text || what);
    return pointer;
  };
  // Bytes copied into the module's memory for the length of one call.
  const withBytes = (bytes, use) => {
    const at = m._malloc(Math.max(bytes.length, 1));
    m.HEAPU8.set(bytes, at);
    try {
      return use(at, bytes.length);
    } finally {
      m._free(at);
    }
  };
  // A call that hands back bytes the library allocated.
  const takeBytes = (call) => {
    const out = m._malloc(8);
    try {
      call(out, out + 4);
      const data = m.HEAPU32[out >> 2];
      const size = m.HEAPU32[(out + 4) >> 2];
      const bytes = m.HEAPU8.slice(data, data + size);
      m._hv_free(data);
      return bytes;
    } finally {
      m._free(out);
    }
  };
  return {
    settings(s) {
      return handle(
        m._web_settings(Kind[s.kind], s.colors, s.first, Method[s.method], s.errorLimit, s.shrink, s.mirror ? 1 : 0,
                        s.flip ? 1 : 0, s.brightness, s.contrast, s.gammaRed, s.gammaGreen, s.gammaBlue,
                        Predither[s.depth]),
        "The settings were refused.");
    },
    plainSettings(kind) {
      return this.settings({ kind, colors: 256, first: 1, method: "d", errorLimit: 12, shrink: 1, mirror: false,
                             flip: false, brightness: 0, contrast: 0, gammaRed: 1, gammaGreen: 1, gammaBlue: 1,
                             depth: "none" });
    },
    open(bytes, format) {
      return handle(withBytes(bytes, (at, size) => m._web_open(at, size, format)), "The picture cannot be read.");
    },
    convert(settings, image, histogram, format) {
      return takeBytes((data, size) =>
        check(m._web_convert(settings, image, histogram, HistogramRead, format, data, size), "Conversion failed."));
    },
    pixels(settings, image) {
      let result = null;
      listen.pixels = (r) => (result = r);
      try {
        check(m._web_pixels(settings, image), "The picture cannot be read.");
      } finally {
        listen.pixels = () => {};
      }
      return result;
    },
    isIndexed: (image) => m._hv_image_is_indexed(image) !== 0,
    height: (image) => m._hv_image_height(image) >>> 0,
    histogram: () => handle(m._hv_histogram_new(), "Out of memory."),
    count: (histogram, image, settings) => check(m._web_histogram_add(histogram, image, settings), "Counting failed."),
    save: (histogram) => takeBytes((data, size) => check(m._web_histogram_save(histogram, data, size), "Saving failed.")),
    load: (histogram, bytes) =>
      withBytes(bytes, (at, size) => check(m._web_histogram_load(histogram, at, size), "The KVT file was refused.")),
    freeImage: (image) => m._hv_image_free(image),
    freeSettings: (settings) => m._hv_settings_free(settings),
    freeHistogram: (histogram) => m._hv_histogram_free(histogram),
  };
}

const inputFormat = (name) => (/\.tga$/i.test(name) ? Format.tga : Format.auto);
const outputFormat = (name) => Format[name.slice(name.lastIndexOf(".") + 1).toLowerCase()] ?? Format.auto;

// Pixels from the library as a PNG the browser shows, made by the browser's
// own lossless encoder.
async function pngOf({ width, height, indexed, pixels, palette }) {
  const rgba = new Uint8ClampedArray(width * height * 4);
  for (let i = 0, o = 0; o < rgba.length; o += 4) {
    if (indexed) {
      const p = pixels[i++] * 3;
      rgba[o] = palette[p];
      rgba[o + 1] = palette[p + 1];
      rgba[o + 2] = palette[p + 2];
    } else {
      rgba[o] = pixels[i++];
      rgba[o + 1] = pixels[i++];
      rgba[o + 2] = pixels[i++];
    }
    rgba[o + 3] = 255;
  }
  const canvas = new OffscreenCanvas(width, height);
  canvas.getContext("2d").putImageData(new ImageData(rgba, width, height), 0, 0);
  return new Uint8Array(await (await canvas.convertToBlob({ type: "image/png" })).arrayBuffer());
}

// A picture as the converter reads it, to show beside its result.
async function preview({ id, name, bytes }) {
  const hv = library(await ready);
  let image = 0;
  let settings = 0;
  try {
    image = hv.open(bytes, inputFormat(name));
    settings = hv.plainSettings("24");
    const pixels = hv.pixels(settings, image);
    const png = await pngOf(pixels);
    postMessage({ type: "preview", id, png, width: pixels.width, height: pixels.height }, [png.buffer]);
  } catch (error) {
    postMessage({ type: "preview", id, error: `${name}: ${error.message}` });
  } finally {
    if (image) hv.freeImage(image);
    if (settings) hv.freeSettings(settings);
  }
}

// Follows the library's progress over the whole job: each step (counting a
// picture into the series, converting one) has a weight in lines.
class Progress {
  constructor(total) {
    this.total = Math.max(total, 1);
    this.done = 0;
  }
  step(lines, passes) {
    listen.progress = (pass, done, total) => {
      const within = total ? (Math.min(pass, passes - 1) + done / total) / passes : 0;
      this.post(this.done + within * lines);
    };
    return () => {
      this.done += lines;
      this.post(this.done);
    };
  }
  post(value) {
    postMessage({ type: "progress", fraction: Math.min(value / this.total, 1) });
  }
}

// The statistics' lines the command line prints after a picture.
function statsLines(stats) {
  const lines = [];
  if (stats.fill >= 0) lines.push(`Histogram filled ${stats.fill}%`);
  if (stats.colors > 0) {
    const [r, g, b] = stats.volume;
    lines.push(`Greatest color volume (opt.=1): ${r}*${g}*${b} = ${stats.product}`);
  }
  return lines;
}

// Converts the pictures: each on its own palette, or all on the series'
// palette, counted first into one histogram (or taken from a loaded KVT).
async function convert({ files, settings: form, series, kvt }) {
  const hv = library(await ready);
  const images = [];
  let settings = 0;
  let histogram = 0;
  const texts = [];
  const transfer = [];
  try {
    settings = hv.settings(form);
    for (const file of files) images.push(hv.open(file.bytes, inputFormat(file.name)));
    const lines = images.map((image) => Math.ceil(hv.height(image) / form.shrink));
    const passes = images.map((image) => (form.kind === "8" && !series && !kvt && !hv.isIndexed(image) ? 2 : 1));
    const total = lines.reduce((sum, n, i) => sum + n * (passes[i] + (series && !kvt ? 1 : 0)), 0);
    const progress = new Progress(total);
    let kvtOut = null;
    if (kvt || series) histogram = hv.histogram();
    if (kvt) {
      hv.load(histogram, kvt);
    } else if (series) {
      for (let i = 0; i < images.length; i++) {
        const done = progress.step(lines[i], 1);
        hv.count(histogram, images[i], settings);
        done();
      }
      kvtOut = hv.save(histogram);
      transfer.push(kvtOut.buffer);
    }
    const pictures = [];
    const target = `.${form.format}`;
    for (let i = 0; i < images.length; i++) {
      const rows = [`${files[i].name}:`];
      listen.log = (line) => rows.push(line);
      let stats = null;
      listen.stats = (s) => (stats = s);
      const done = progress.step(lines[i], passes[i]);
      const result = hv.convert(settings, images[i], histogram, outputFormat(target));
      done();
      listen.log = () => {};
      listen.stats = () => {};
      for (const line of statsLines(stats)) if (!rows.includes(line)) rows.push(line);
      texts.push(rows.join("\n"));
      // The result as a file reader sees it: its palette kept when it has one.
      const shown = hv.open(result, outputFormat(target));
      const plain = hv.plainSettings(hv.isIndexed(shown) ? "8" : "24");
      let pixels;
      try {
        pixels = hv.pixels(plain, shown);
      } finally {
        hv.freeImage(shown);
        hv.freeSettings(plain);
      }
      const show = await pngOf(pixels);
      const palette = pixels.indexed ? pixels.palette : null;
      transfer.push(result.buffer, show.buffer);
      if (palette) transfer.push(palette.buffer);
      pictures.push({ name: files[i].name, result, show, palette });
    }
    postMessage({ type: "converted", pictures, kvt: kvtOut, text: texts.join("\n\n"), error: null }, transfer);
  } catch (error) {
    if (!(error instanceof Failure)) throw error;
    texts.push(`Error: ${error.message}`);
    postMessage({ type: "converted", pictures: [], kvt: null, text: texts.join("\n\n"), error: error.message });
  } finally {
    listen.log = listen.stats = listen.progress = () => {};
    for (const image of images) hv.freeImage(image);
    if (settings) hv.freeSettings(settings);
    if (histogram) hv.freeHistogram(histogram);
  }
}

onmessage = async ({ data }) => {
  try {
    if (data.type === "preview") await preview(data);
    else if (data.type === "convert") await convert(data);
  } catch (error) {
    postMessage({ type: "failed", id: data.id, error: String(error?.message ?? error) });
  }
};
ready.then(
  () => postMessage({ type: "ready" }),
  (error) => postMessage({ type: "failed", error: `The converter did not load: ${error}` }),
);
