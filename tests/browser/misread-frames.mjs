// Camera frames of a retail label, drawn by zint and spoiled by ffmpeg the ways a phone's camera spoils them, from a
// recipe: { format, data, seed, width, angle, blur, motion, defocus, noise, quality, perspective, curve, crease, dark,
// glare, dx, dy }. The same recipe gives the same frame, so a misread found once is kept as its recipe.
// bench/misread_search.mjs finds the recipes that ZXing misreads; the hold tests and the bench replay them.
import { execFile } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);
export const FRAME = { width: 480, height: 640 };

// zint's symbology numbers; zint adds the check digit to `data`.
export const SYMBOLOGY = { "EAN-13": 13, "EAN-8": 13, "UPC-A": 34, "UPC-E": 37 };

// The code a label carries, check digit and all, as ZXing gives it.
export function labelText(format, data) {
  const digits = format === "UPC-E" ? upcEToA(data) : data;
  const body = format === "UPC-A" ? "0" + digits : digits;
  const check = checkDigit(format === "EAN-8" ? body : body.padStart(12, "0"));
  return data + check;
}

// The GS1 check digit of the digits before it.
export function checkDigit(body) {
  let sum = 0;
  for (let i = 0; i < body.length; i++) sum += Number(body[body.length - 1 - i]) * (i % 2 ? 1 : 3);
  return String((10 - (sum % 10)) % 10);
}

// A UPC-E's 7 digits (number system and six) -> the UPC-A's 11 digits before its check digit.
function upcEToA(e) {
  const [ns, d1, d2, d3, d4, d5, d6] = e;
  const mid = d6 <= "2" ? `${d1}${d2}${d6}0000${d3}${d4}${d5}` : d6 === "3" ? `${d1}${d2}${d3}00000${d4}${d5}`
    : d6 === "4" ? `${d1}${d2}${d3}${d4}00000${d5}` : `${d1}${d2}${d3}${d4}${d5}0000${d6}`;
  return ns + mid;
}

// The GTIN a text of `format` stands for, so that a UPC-A read as the EAN-13 with a leading 0, or a UPC-E as its
// UPC-A, is the same item and no misread.
export function gtin(text, format = "") {
  if (!/^\d+$/.test(text)) return text;
  if (/upc-?e/i.test(format) && text.length === 8) text = upcEToA(text.slice(0, 7)) + text[7];
  return text.replace(/^0+/, "");
}

// The ffmpeg filter chain of a recipe, from a white frame [bg] and the label drawn by zint [lab] to [out].
function chain(r, bg = "[0]", lab = "[1]", out = "") {
  const { width: W, height: H } = FRAME;
  const f = [];
  const label = Math.round(W * r.width);
  f.push(`${lab}pad=iw+24:ih+24:12:12:white,scale=${label}:-1:flags=area,rotate=${r.angle || 0}*PI/180:c=white:ow=rotw(iw):oh=roth(ih)[l]`);
  const l = `[l${out}]`;
  f[0] = f[0].replace(/\[l\]$/, l);
  let g = `${bg}${l}overlay=(W-w)/2+${r.dx || 0}:(H-h)/2+${r.dy || 0},format=gray`;
  if (r.curve) g += `,lenscorrection=k1=${r.curve}:k2=0`;
  if (r.perspective) {
    const p = Math.round(r.perspective * W);
    g += `,perspective=x0=${p}:y0=0:x1=W-${p}:y1=${Math.round(p / 2)}:x2=0:y2=H:x3=W:y3=H-${Math.round(p / 2)}:sense=destination`;
  }
  // A crease: a fold across the bars that shifts the part below it sideways and shades the fold itself.
  if (r.crease) {
    const y = Math.round(H * (0.45 + 0.1 * r.crease.at)), s = r.crease.shift;
    g += `,geq=lum='if(gt(Y,${y}),p(X+${s},Y),p(X,Y))*(1-${r.crease.shade}*exp(-((Y-${y})^2)/18))'`;
  }
  if (r.blur) g += `,gblur=sigma=${r.blur}`;
  if (r.defocus) g += `,boxblur=${r.defocus}:1`;
  if (r.motion) g += `,avgblur=sizeX=${r.motion}:sizeY=1`;
  if (r.glare) {
    g += `,geq=lum='min(255,p(X,Y)+${r.glare.strength}*exp(-((X-W*${r.glare.x})^2+(Y-H*${r.glare.y})^2)/(2*(W*0.06)^2)))'`;
  }
  if (r.dark) g += `,eq=brightness=${-r.dark}:contrast=${(1 - r.dark).toFixed(2)}`;
  if (r.noise) g += `,noise=alls=${r.noise}:allf=t:all_seed=${r.seed % 2147483647}`;
  return `${f.join(";")};${g}${out && `[${out}]`}`;
}

const drawn = new Map();
// The label drawn by zint once per code, in `dir`.
async function labelPng(dir, format, data) {
  const file = path.join(dir, `${format}-${data}.png`);
  if (!drawn.has(file)) {
    drawn.set(file, fs.existsSync(file) ? Promise.resolve() : run("zint", ["-b", String(SYMBOLOGY[format]), "-d", data,
      "--scale=2", "--notext", "-o", file]));
  }
  await drawn.get(file);
  return file;
}

// The recipes' frames as JPEGs of each recipe's quality (2 best .. 31 worst, ffmpeg's scale), in memory. One ffmpeg
// for many frames: starting it costs more than a frame.
export async function renderFrames(dir, recipes) {
  const pngs = await Promise.all(recipes.map((r) => labelPng(dir, r.format, r.data)));
  const tag = `${process.pid}-${Math.random().toString(36).slice(2)}`;
  const outs = recipes.map((_, i) => path.join(dir, `frame-${tag}-${i}.jpg`));
  const graph = [`[0]split=${recipes.length}${recipes.map((_, i) => `[bg${i}]`).join("")}`,
    ...recipes.map((r, i) => chain(r, `[bg${i}]`, `[${i + 1}]`, `o${i}`))].join(";");
  // One thread each: the default many threads cost more than a small frame on a busy machine.
  await run("ffmpeg", ["-loglevel", "error", "-y", "-threads", "1", "-filter_threads", "1", "-filter_complex_threads", "1", "-f", "lavfi", "-i", `color=white:s=${FRAME.width}x${FRAME.height}:d=0.04`,
    ...pngs.flatMap((p) => ["-i", p]), "-filter_complex", graph,
    ...recipes.flatMap((r, i) => ["-map", `[o${i}]`, "-frames:v", "1", "-q:v", String(r.quality || 2), "-c:v", "mjpeg",
      "-pix_fmt", "yuvj420p", "-update", "1", outs[i]])], { maxBuffer: 1 << 24 });
  return outs.map((f) => {
    const jpeg = fs.readFileSync(f);
    fs.rmSync(f);
    return jpeg;
  });
}

export async function renderFrame(dir, r) {
  return (await renderFrames(dir, [r]))[0];
}

// The frame written to `file` (for the browser's camera).
export async function writeFrame(dir, r, file) {
  fs.writeFileSync(file, await renderFrame(dir, r));
  return file;
}

// The frames of a label held for a while: still, the recipe's own frame first and then new sensor noise (a camera
// always has some); swaying, moved along a slow wobble with blur along the motion, about 6 px a frame at most.
export function holdFrames(r, mode, frames) {
  let a = (r.seed ^ 0x5eed) >>> 0;
  const phase = ((Math.imul(a, 2654435761) >>> 0) / 4294967296) * 6.28;
  return Array.from({ length: frames }, (_, k) => {
    const f = { ...r, seed: r.seed + k * 7919, noise: k === 0 ? r.noise : Math.max(r.noise ?? 0, 3) };
    if (k === 0 && !r.noise) delete f.noise;
    if (mode === "sway") {
      const t = phase + k * 0.5;
      f.dx = Math.round(24 * Math.sin(t));
      f.dy = Math.round(12 * Math.sin(t * 0.7));
      const speed = Math.abs(Math.round(12 * Math.cos(t)));
      if (speed >= 2) f.motion = Math.max(r.motion ?? 0, speed);
    }
    return f;
  });
}

// A camera video (MJPEG, as the browser tests' camera plays it) of a label held: `lead` blank frames, the held frames
// `loops` times over, then `tail` blank frames. Returns the file.
export async function holdVideo(dir, r, mode, file, { frames = 24, loops = 3, lead = 8, tail = 450 } = {}) {
  const held = await renderFrames(dir, holdFrames(r, mode, frames));
  const { stdout: blank } = await run("ffmpeg", ["-loglevel", "error", "-threads", "1", "-f", "lavfi", "-i",
    `color=white:s=${FRAME.width}x${FRAME.height}:d=0.04`, "-frames:v", "1", "-q:v", "2", "-f", "image2pipe", "-c:v",
    "mjpeg", "-pix_fmt", "yuvj420p", "pipe:1"], { encoding: "buffer" });
  const parts = [...Array(lead).fill(blank), ...Array.from({ length: loops }, () => held).flat(), ...Array(tail).fill(blank)];
  fs.writeFileSync(file, Buffer.concat(parts));
  return file;
}
