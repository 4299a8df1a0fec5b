// The page: pictures, settings, results. The converter runs in worker.js.
import { defaults, kindsOf, optionsOf, problemWith } from "./settings.js";

const $ = (id) => document.getElementById(id);
const readable = /\.(png|jpe?g|jpe|gif|bmp|tga|pcx)$/i;

// Each picture: its name in the converter's folder, its bytes, and what the
// converter made of it (a PNG to show, or why it cannot be read).
let pictures = [];
let kvt = null; // { name, bytes }
let nextId = 1;
let worker = null;
let busy = false;
const urls = new Set();

// --- The worker --------------------------------------------------------------

function startWorker() {
  worker = new Worker(new URL("./worker.js", import.meta.url), { type: "module" });
  worker.onmessage = ({ data }) => {
    if (data.type === "ready") {
      if (!busy) setStatus("Ready.");
    } else if (data.type === "preview") {
      shownOriginal(data);
    } else if (data.type === "progress") {
      $("progress").value = data.fraction;
    } else if (data.type === "converted") {
      converted(data);
    } else if (data.type === "failed") {
      // The converter itself broke down: a fresh one takes over.
      worker.terminate();
      startWorker();
      if (busy) finish(`The conversion failed: ${data.error}`);
      else setStatus(data.error);
    }
  };
  worker.onerror = (event) => {
    event.preventDefault();
    setStatus(`The converter could not start: ${event.message ?? "unknown error"}`);
    if (busy) finish("The conversion failed.");
  };
  // Pictures still waiting to be read go to the new worker.
  for (const picture of pictures) if (!picture.png && !picture.error) askPreview(picture);
}

function askPreview(picture) {
  const bytes = picture.bytes.slice();
  worker.postMessage({ type: "preview", id: picture.id, name: picture.name, bytes }, [bytes.buffer]);
}

function setStatus(text) {
  $("status").textContent = text;
}

// --- Pictures ----------------------------------------------------------------

// A name the converter's folder takes: plain characters, its extension kept,
// and no two alike whatever their case.
function folderName(name) {
  const dot = name.lastIndexOf(".");
  const extension = name.slice(dot).toLowerCase() === ".jpeg" ? ".jpg" : name.slice(dot).toLowerCase();
  let stem = name.slice(0, dot).replace(/[^A-Za-z0-9_-]+/g, "_").slice(0, 40) || "picture";
  const taken = (candidate) =>
    pictures.some((p) => p.name.replace(/\.[^.]*$/, "").toUpperCase() === candidate.toUpperCase());
  let candidate = stem;
  for (let n = 2; taken(candidate); n++) candidate = `${stem}-${n}`;
  return candidate + extension;
}

// The order the command line takes a folder's pictures in: names upper-cased
// (ASCII), compared byte by byte.
const upper = (name) => name.replace(/[a-z]/g, (c) => c.toUpperCase());
const byConverterOrder = (a, b) => (upper(a.name) < upper(b.name) ? -1 : upper(a.name) > upper(b.name) ? 1 : 0);

async function addFiles(files) {
  const refused = [];
  for (const file of files) {
    if (/\.kvt$/i.test(file.name)) {
      await useKvt(file);
      continue;
    }
    if (!readable.test(file.name)) {
      refused.push(file.name);
      continue;
    }
    const picture = {
      id: nextId++,
      original: file.name,
      name: folderName(file.name),
      bytes: new Uint8Array(await file.arrayBuffer()),
    };
    pictures.push(picture);
    askPreview(picture);
  }
  pictures.sort(byConverterOrder);
  renderList();
  if (refused.length) setStatus(`Not a picture the converter reads: ${refused.join(", ")}.`);
}

function removePicture(id) {
  pictures = pictures.filter((p) => p.id !== id);
  renderList();
}

function shownOriginal({ id, png, error }) {
  const picture = pictures.find((p) => p.id === id);
  if (!picture) return;
  if (error) {
    picture.error = error;
  } else {
    picture.png = png;
  }
  renderList();
}

function renderList() {
  const list = $("picture-list");
  list.replaceChildren();
  for (const picture of pictures) {
    const item = document.createElement("li");
    const name = document.createElement("span");
    name.textContent = picture.original === picture.name ? picture.name : `${picture.original} (as ${picture.name})`;
    item.append(name);
    if (picture.error) {
      const problem = document.createElement("span");
      problem.className = "problem";
      problem.setAttribute("role", "alert");
      problem.textContent = `Cannot be read (${picture.error}). It is left out.`;
      item.append(" ", problem);
    } else if (!picture.png) {
      item.append(" (reading…)");
    }
    const remove = document.createElement("button");
    remove.type = "button";
    remove.textContent = "Remove";
    remove.setAttribute("aria-label", `Remove ${picture.original}`);
    remove.addEventListener("click", () => removePicture(picture.id));
    item.append(" ", remove);
    list.append(item);
  }
  $("series-note").hidden = usable().length < 2 || kvt !== null;
  updateCommand();
}

const usable = () => pictures.filter((p) => !p.error);

async function useKvt(file) {
  kvt = { name: file.name, bytes: new Uint8Array(await file.arrayBuffer()) };
  $("kvt-name").textContent = `Every picture takes the palette of ${file.name}.`;
  $("kvt-name").hidden = false;
  $("kvt-clear").hidden = false;
  renderList();
}

function forgetKvt() {
  kvt = null;
  $("kvt").value = "";
  $("kvt-name").hidden = true;
  $("kvt-clear").hidden = true;
  renderList();
}

// Width and height from a PNG's header.
function pngSize(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { width: view.getUint32(16), height: view.getUint32(20) };
}

// --- Settings ----------------------------------------------------------------

function readSettings() {
  const form = $("settings");
  const s = { ...defaults };
  const problems = [];
  for (const name of Object.keys(defaults)) {
    const field = form.elements[name];
    if (!field) continue;
    if (field.type === "checkbox") s[name] = field.checked;
    else if (typeof defaults[name] === "number") {
      s[name] = field.value.trim() === "" ? NaN : Number(field.value);
      const problem = problemWith(name, s[name]);
      const label = form.querySelector(`label[for="${name}"]`).textContent;
      field.setAttribute("aria-invalid", problem ? "true" : "false");
      if (problem) problems.push(`${label} ${problem}.`);
    } else s[name] = field.value;
  }
  return { settings: s, problems };
}

// GIF holds a palette only.
function syncKinds() {
  const allowed = kindsOf[$("format").value];
  for (const option of $("kind").options) option.disabled = !allowed.includes(option.value);
  if (!allowed.includes($("kind").value)) $("kind").value = allowed[0];
}

function updateCommand() {
  const { settings, problems } = readSettings();
  const problem = $("settings-problem");
  problem.hidden = problems.length === 0;
  problem.textContent = problems.join(" ");
  if (problems.length) return;
  const options = optionsOf(settings);
  const target = `-o"(${settings.kind})*.${settings.format}"`;
  const names = usable().map((p) => p.name);
  const input = names.length === 1 ? `-i${names[0]}` : `-i"*.*"`;
  let command = `huevat ${input} ${target} -d ${options.join(" ")}`;
  if (kvt) command += ` -hr${kvt.name}`;
  else if (names.length > 1) command = `huevat ${input} -d ${options.join(" ")} -hnseries && ${command} -hrseries`;
  $("command").textContent = command;
}

// --- Converting --------------------------------------------------------------

function convert(event) {
  event.preventDefault();
  if (busy) return;
  const { settings, problems } = readSettings();
  if (problems.length) {
    setStatus("Some settings need a look first.");
    $("settings-problem").focus?.();
    return;
  }
  const ready = usable().filter((p) => p.png);
  if (usable().length === 0) {
    setStatus("Choose a picture first.");
    return;
  }
  if (ready.length < usable().length) {
    setStatus("The pictures are still being read; try again in a moment.");
    return;
  }
  const series = !kvt && ready.length > 1;
  const files = ready.map((p) => ({ name: p.name, bytes: p.bytes.slice() }));
  busy = true;
  $("convert").disabled = true;
  $("cancel").disabled = false;
  $("progress").value = 0;
  setStatus(`Converting ${ready.length === 1 ? ready[0].original : `${ready.length} pictures`}…`);
  worker.postMessage(
    { type: "convert", files, settings, series, kvt: kvt ? kvt.bytes.slice() : null },
    files.map((f) => f.bytes.buffer),
  );
  lastJob = { settings, pictures: ready };
}

let lastJob = null;

function finish(text) {
  busy = false;
  $("convert").disabled = false;
  $("cancel").disabled = true;
  setStatus(text);
}

function cancel() {
  if (!busy) return;
  worker.terminate();
  startWorker();
  $("progress").value = 0;
  finish("Cancelled.");
  $("convert").focus();
}

function download(bytes, name, type, text) {
  const url = URL.createObjectURL(new Blob([bytes], { type }));
  urls.add(url);
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.className = "button";
  link.textContent = text;
  return link;
}

const mimeOf = { gif: "image/gif", png: "image/png", tga: "image/x-tga", pcx: "image/x-pcx" };

function converted({ pictures: made, kvt: kvtBytes, text, error }) {
  for (const url of urls) URL.revokeObjectURL(url);
  urls.clear();
  const { settings } = lastJob;
  $("results-section").hidden = false;
  $("stats").textContent = text;
  $("result-error").hidden = !error;
  $("result-error").textContent = error ? `The converter stopped: ${error}` : "";
  const container = $("results");
  container.replaceChildren();
  let done = 0;
  for (const result of made) {
    const picture = lastJob.pictures.find((p) => p.name === result.name);
    if (!result.result) continue;
    done++;
    const stem = result.name.replace(/\.[^.]*$/, "");
    const figure = document.createElement("article");
    figure.className = "result";
    figure.setAttribute("aria-label", `${picture.original} converted`);
    const title = document.createElement("h3");
    title.textContent = picture.original;
    const pair = document.createElement("div");
    pair.className = "pair";
    pair.append(
      image(picture.png, `${picture.original} as read`, "Original"),
      image(result.show, `${picture.original} converted`, "Converted"),
    );
    figure.append(title, pair);
    if (result.palette) figure.append(swatches(result.palette, settings));
    const outName = `${stem}.${settings.format}`;
    const link = download(result.result, outName, mimeOf[settings.format], `Download ${outName}`);
    link.dataset.download = settings.format;
    figure.append(link);
    container.append(figure);
  }
  const kvtLink = $("kvt-download");
  kvtLink.hidden = !kvtBytes;
  if (kvtBytes) {
    const url = URL.createObjectURL(new Blob([kvtBytes], { type: "application/octet-stream" }));
    urls.add(url);
    kvtLink.href = url;
    kvtLink.download = "series.kvt";
  }
  fitZoom();
  $("progress").value = error ? $("progress").value : 1;
  finish(error ? "The conversion stopped with an error." : `Converted ${done} picture${done === 1 ? "" : "s"}.`);
}

function image(png, alt, caption) {
  const figure = document.createElement("figure");
  const img = document.createElement("img");
  if (png) {
    const url = URL.createObjectURL(new Blob([png], { type: "image/png" }));
    urls.add(url);
    img.src = url;
    const { width, height } = pngSize(png);
    img.dataset.width = width;
    img.dataset.height = height;
  }
  img.alt = alt;
  const text = document.createElement("figcaption");
  text.textContent = caption;
  figure.append(img, text);
  return figure;
}

// palette: 256 entries of red, green, blue bytes.
function swatches(palette, settings) {
  const box = document.createElement("details");
  box.open = true;
  const summary = document.createElement("summary");
  summary.textContent = `Palette: entries ${settings.first} to ${Math.min(settings.first + settings.colors - 1, 256)}`;
  const grid = document.createElement("ol");
  grid.className = "swatches";
  grid.start = settings.first;
  const hex = (v) => v.toString(16).padStart(2, "0");
  for (let i = settings.first - 1; i < Math.min(settings.first - 1 + settings.colors, 256); i++) {
    const [r, g, b] = palette.subarray(i * 3, i * 3 + 3);
    const swatch = document.createElement("li");
    swatch.style.background = `rgb(${r} ${g} ${b})`;
    swatch.title = `Entry ${i + 1}: #${hex(r)}${hex(g)}${hex(b)}`;
    swatch.setAttribute("aria-label", swatch.title);
    grid.append(swatch);
  }
  box.append(summary, grid);
  return box;
}

// Whole-number zoom only, counted in the screen's own pixels (whatever the
// browser's zoom), so that every picture pixel is the same size on screen.
function fitZoom() {
  const choice = $("zoom").value;
  for (const pair of document.querySelectorAll(".pair")) {
    const images = [...pair.querySelectorAll("img")].filter((img) => img.dataset.width);
    let zoom = Number(choice);
    if (choice === "auto") {
      const room = (pair.clientWidth / 2 - 24) * devicePixelRatio;
      const widest = Math.max(...images.map((img) => Number(img.dataset.width)));
      zoom = Math.max(1, Math.floor(room / widest) || 1);
    }
    for (const img of images) {
      img.style.width = `${(Number(img.dataset.width) * zoom) / devicePixelRatio}px`;
      img.style.height = `${(Number(img.dataset.height) * zoom) / devicePixelRatio}px`;
    }
  }
}

// --- Wiring ------------------------------------------------------------------

$("files").addEventListener("change", async (event) => {
  await addFiles([...event.target.files]);
  event.target.value = "";
});
$("kvt").addEventListener("change", (event) => event.target.files[0] && useKvt(event.target.files[0]));
$("kvt-clear").addEventListener("click", forgetKvt);
const drop = $("drop");
drop.addEventListener("dragover", (event) => {
  event.preventDefault();
  drop.classList.add("over");
});
drop.addEventListener("dragleave", () => drop.classList.remove("over"));
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  drop.classList.remove("over");
  addFiles([...event.dataTransfer.files]);
});
$("settings").addEventListener("submit", convert);
$("settings").addEventListener("input", updateCommand);
$("format").addEventListener("change", () => {
  syncKinds();
  updateCommand();
});
$("cancel").addEventListener("click", cancel);
$("zoom").addEventListener("change", fitZoom);
addEventListener("resize", fitZoom);
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && busy) cancel();
});
syncKinds();
startWorker();
updateCommand();
