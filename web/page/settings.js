// The page's settings as the command line's options: the page runs the
// converter with exactly these, and shows them so a user can repeat a
// conversion with the program.

export const defaults = {
  colors: 256,
  first: 1,
  method: "d", // d dither, l light dither, n nearest
  errorLimit: 12,
  shrink: 1,
  mirror: false,
  flip: false,
  brightness: 0,
  contrast: 0,
  gammaRed: 1,
  gammaGreen: 1,
  gammaBlue: 1,
  depth: "none", // none, dither, cut
  format: "gif",
  kind: "8", // 8 palette, g grey, 16, 24, 32
};

// The ranges the program accepts.
export const ranges = {
  colors: [1, 256],
  first: [1, 256],
  errorLimit: [1, 256],
  shrink: [1, 100],
  brightness: [-100, 100],
  contrast: [-100, 100],
  gammaRed: [0.01, 10],
  gammaGreen: [0.01, 10],
  gammaBlue: [0.01, 10],
};

// Which kinds each output format writes.
export const kindsOf = {
  gif: ["8"],
  png: ["8", "g", "16", "24", "32"],
  tga: ["8", "g", "16", "24", "32"],
  pcx: ["8", "g", "16", "24", "32"],
};

// A text for a problem with one value, or null.
export function problemWith(name, value) {
  const range = ranges[name];
  if (!range) return null;
  if (!Number.isFinite(value)) return "needs a number";
  const whole = !name.startsWith("gamma");
  if (whole && !Number.isInteger(value)) return "needs a whole number";
  if (value < range[0] || value > range[1]) return `must be from ${range[0]} to ${range[1]}`;
  return null;
}

// The options for everything but the names (-i, -o, -h).
export function optionsOf(s) {
  const args = [];
  args.push(s.first === 1 ? `-c${s.colors}` : `-c${s.first},${s.colors}`);
  args.push(`-p${s.method}`);
  if (s.errorLimit !== defaults.errorLimit) args.push(`-e${s.errorLimit}`);
  if (s.shrink !== 1) args.push(`-s${s.shrink}`);
  if (s.mirror) args.push("+m");
  if (s.flip) args.push("+f");
  if (s.brightness !== 0) args.push(`-cb${s.brightness}`);
  if (s.contrast !== 0) args.push(`-cc${s.contrast}`);
  const gammas = [
    ["r", s.gammaRed],
    ["g", s.gammaGreen],
    ["b", s.gammaBlue],
  ];
  if (gammas.every(([, value]) => value === gammas[0][1])) {
    if (gammas[0][1] !== 1) args.push(`-cg${gammas[0][1]}`);
  } else {
    for (const [letter, value] of gammas) if (value !== 1) args.push(`-cg${letter}${value}`);
  }
  if (s.depth === "dither") args.push("+vd");
  if (s.depth === "cut") args.push("+vc");
  return args;
}
