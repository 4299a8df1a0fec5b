// The converter's side of the page: runs in a module worker so that the page
// never freezes, and is thrown away whole when the user cancels.
//
// Every job is one or more runs of the converter over an in-memory folder:
// the pictures go to /w/in, results come from /w/out. The arguments are the
// command line's own (see settings.js), so a result has the same bytes as
// the command line's for the same options.
import loadHuevat from "./huevat.js";

let onText = () => {};
const ready = loadHuevat({
  onText: (text, toErr) => onText(text, toErr),
  print: () => {},
  printErr: () => {},
});

// What a terminal finally shows of the program's text: "\r" goes back to the
// start of the row, later text overwrites it, ESC [ K clears the rest.
class Screen {
  constructor(onRow) {
    this.rows = [];
    this.row = "";
    this.cursor = 0;
    this.errors = [];
    this.onRow = onRow;
  }
  write(text, toErr) {
    if (toErr) {
      this.errors.push(...text.split("\n").filter((line) => line !== ""));
      return;
    }
    const escape = /^\x1b\[K/;
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (c === "\x1b" && escape.test(text.slice(i))) {
        this.row = this.row.slice(0, this.cursor);
        i += 2;
      } else if (c === "\r") {
        this.cursor = 0;
      } else if (c === "\n") {
        this.rows.push(this.row);
        this.row = "";
        this.cursor = 0;
      } else {
        this.row = this.row.slice(0, this.cursor) + c + this.row.slice(this.cursor + 1);
        this.cursor++;
      }
    }
    this.onRow(this.row);
  }
  text() {
    const rows = this.row === "" ? this.rows : [...this.rows, this.row];
    return rows.join("\n");
  }
}

// Runs the converter once; returns its exit code and what it printed.
function run(module, args, onRow = () => {}) {
  const screen = new Screen(onRow);
  onText = (text, toErr) => screen.write(text, toErr);
  const code = module.ccall("web_run", "number", ["string"], [args.join("\n")]);
  onText = () => {};
  return { code, text: screen.text(), errors: screen.errors };
}

function emptyFolder(FS, path) {
  try {
    for (const name of FS.readdir(path)) {
      if (name !== "." && name !== "..") FS.unlink(`${path}/${name}`);
    }
  } catch {
    FS.mkdirTree(path);
  }
}

function filesOf(FS, path) {
  const out = new Map();
  for (const name of FS.readdir(path)) {
    if (name !== "." && name !== "..") out.set(name.toLowerCase(), { name, bytes: FS.readFile(`${path}/${name}`) });
  }
  return out;
}

const stemOf = (name) => name.replace(/\.[^.]*$/, "");

// The banner that opens every run says nothing about the picture, and the
// converter's folders mean nothing to the user.
function withoutBanner(text) {
  const rows = text.replace(/\/w\/\w+\//g, "").split("\n");
  if (!rows[0].startsWith("Huevat - ")) return text;
  const blank = rows.indexOf("", 1);
  const second = rows.indexOf("", blank + 1);
  return rows.slice(second >= 0 ? second + 1 : rows.length).join("\n").replace(/^\n+/, "");
}

// Follows the " N Lines" counters against the number of lines the job is
// expected to go through, for the progress bar.
class Progress {
  constructor(total) {
    this.total = Math.max(total, 1);
    this.done = 0;
    this.last = 0;
  }
  row(row) {
    const counter = /^\s*(\d+) Lines/.exec(row);
    if (!counter) return;
    const value = Number(counter[1]);
    this.done += value >= this.last ? value - this.last : value;
    this.last = value;
    postMessage({ type: "progress", fraction: Math.min(this.done / this.total, 1) });
  }
  nextRun() {
    this.last = 0;
  }
}

// A picture as the converter reads it, as a 24-bit PNG the browser shows.
async function preview({ id, name, bytes }) {
  const module = await ready;
  const { FS } = module;
  emptyFolder(FS, "/w/in");
  emptyFolder(FS, "/w/show");
  FS.writeFile(`/w/in/${name}`, bytes);
  const result = run(module, [`-i/w/in/${name}`, `-o(24)/w/show/${stemOf(name)}.png`, "-d"]);
  const shown = filesOf(FS, "/w/show");
  const png = shown.values().next().value;
  if (result.code !== 0 || !png) {
    postMessage({ type: "preview", id, error: errorText(result, name) });
    return;
  }
  postMessage({ type: "preview", id, png: png.bytes }, [png.bytes.buffer]);
}

function errorText(result, name) {
  const said = result.errors.map((line) => line.replace(/^Error: /, "").replace(/\/w\/\w+\//g, "")).join(" ");
  if (said) return said;
  const rows = withoutBanner(result.text).trim();
  return rows ? rows : `${name} could not be converted (exit code ${result.code}).`;
}

// Converts the pictures: each on its own palette, or all on the series'
// palette counted first into a histogram file (or one the user loaded).
async function convert({ files, args, output, series, kvt, lines }) {
  const module = await ready;
  const { FS } = module;
  for (const path of ["/w/in", "/w/out", "/w/show", "/w/kvt"]) emptyFolder(FS, path);
  for (const file of files) FS.writeFile(`/w/in/${file.name}`, file.bytes);
  const inputs = files.length === 1 ? `-i/w/in/${files[0].name}` : "-i/w/in/*.*";
  const progress = new Progress(lines);
  const texts = [];
  let histogram = [];
  if (kvt) {
    FS.writeFile("/w/kvt/loaded.kvt", kvt);
    histogram = ["-hr/w/kvt/loaded.kvt"];
  } else if (series) {
    const counted = run(module, [inputs, "-d", ...args, "-hn/w/kvt/series.kvt"], (row) => progress.row(row));
    progress.nextRun();
    texts.push(withoutBanner(counted.text));
    if (counted.code !== 0) return failed(counted, texts);
    histogram = ["-hr/w/kvt/series.kvt"];
  }
  const target = `-o(${output.kind})/w/out/*.${output.format}`;
  const converted = run(module, [inputs, target, "-d", ...args, ...histogram], (row) => progress.row(row));
  texts.push(withoutBanner(converted.text));
  const results = filesOf(FS, "/w/out");
  if (converted.code !== 0 && results.size === 0) return failed(converted, texts);

  // Pictures the browser can show, through the converter again: a paletted
  // result keeps its palette, which the PNG's table then holds.
  run(module, ["-q", "-i/w/out/*.*", `-o(${output.kind === "8" ? "8" : "24"})/w/show/*.png`, "-d"]);
  const shown = filesOf(FS, "/w/show");
  const pictures = [];
  const transfer = [];
  for (const file of files) {
    const stem = stemOf(file.name).toLowerCase();
    const result = results.get(`${stem}.${output.format}`);
    const show = shown.get(`${stem}.png`);
    if (result) transfer.push(result.bytes.buffer);
    if (show) transfer.push(show.bytes.buffer);
    pictures.push({ name: file.name, result: result?.bytes, show: show?.bytes });
  }
  let kvtOut = null;
  if (series && !kvt) {
    kvtOut = FS.readFile("/w/kvt/series.kvt");
    transfer.push(kvtOut.buffer);
  }
  postMessage(
    {
      type: "converted",
      pictures,
      kvt: kvtOut,
      text: texts.join("\n\n"),
      code: converted.code,
      error: converted.code !== 0 ? errorText(converted, "A picture") : null,
    },
    transfer,
  );
}

function failed(result, texts) {
  postMessage({ type: "converted", pictures: [], kvt: null, text: texts.join("\n\n"), code: result.code,
                error: errorText(result, "The picture") });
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
