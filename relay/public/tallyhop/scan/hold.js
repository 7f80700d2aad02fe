// Hold and aim: which of the codes read in camera frames become scans. Plain rules, no browser.
//
// A read is { code, x, y, w, h, linear, inverted }: the code's centre and size in video pixels, whether it is a 1-D
// code, and whether it was light on dark. A frame is the list of reads of one frame that the reader actually read,
// plus whether that read looked for light-on-dark codes at all.

// The part of a video frame that the page shows (the view crops it to fill its box), in video pixels.
// video: { videoWidth, videoHeight, clientWidth, clientHeight } -> { x, y, w, h }
export function shownRect(v) {
  const vw = v.videoWidth, vh = v.videoHeight;
  const scale = Math.max(v.clientWidth / vw, v.clientHeight / vh);
  if (!scale) return { x: 0, y: 0, w: vw, h: vh };
  const w = Math.min(vw, Math.round(v.clientWidth / scale)), h = Math.min(vh, Math.round(v.clientHeight / scale));
  return { x: Math.floor((vw - w) / 2), y: Math.floor((vh - h) / 2), w, h };
}

// The reads whose centre lies in rect r (what the page shows), nearest its middle first.
export function aimed(found, r) {
  const cx = r.x + r.w / 2, cy = r.y + r.h / 2;
  return found
    .filter((b) => typeof b.code === "string" && b.code !== "" && b.x >= r.x && b.x <= r.x + r.w && b.y >= r.y &&
      b.y <= r.y + r.h)
    .sort((a, b) => Math.hypot(a.x - cx, a.y - cy) - Math.hypot(b.x - cx, b.y - cy));
}

// The part of the picture a read covers: its box, at least 0.6 of its length across. ZXing places a 1-D code on
// the line(s) it read, a box with no height, where the label's bars reach well above and below.
export function region(r) {
  const reach = Math.max(r.w || 0, r.h || 0) * 0.3;
  const hw = Math.max((r.w || 0) / 2, reach), hh = Math.max((r.h || 0) / 2, reach);
  return { x0: r.x - hw, x1: r.x + hw, y0: r.y - hh, y1: r.y + hh };
}

// How much two regions overlap (an area; 0: they don't).
function overlap(a, b) {
  return Math.max(0, Math.min(a.x1, b.x1) - Math.max(a.x0, b.x0)) * Math.max(0, Math.min(a.y1, b.y1) - Math.max(a.y0, b.y0));
}

// Whether two reads are of the same spot of the picture: their regions overlap. A different code read there is the
// same label read another way.
export function samePlace(a, b) {
  return overlap(region(a), region(b)) > 0;
}

// One hold, one scan. Returns frame(reads, now, { invertTried }) -> the code to send, or null.
//
// The place decides. A place is where a label is: the reads whose regions overlap, followed from frame to frame as
// the label moves. A blurred, creased or moving label now and then reads as another code with a valid check digit,
// and a wrong product number typed into a stock list is worse than a scan a moment later, so:
// - A code is sent from its place once it was read there in `confirmReads` read frames (1 for a 2-D code, which
//   carries error correction) with no other code read there in between, nor within `rivalMs` ms and `rivalFrames`
//   read frames before; within `doubtMs` ms if that other code was never sent from there (a label read now as one
//   code, now as another, has not agreed, however the reads fall). Two codes read at one place in one frame: neither
//   agrees with itself there.
// - Once a code was sent from a place, no other code read there is sent while it is still read there: the place
//   stays its until the label has left (nothing read at the place for `leftMs` ms and `leftFrames` read frames), or
//   until that code has been gone from it as long as a code must be gone to be new (below), as when one label is
//   swapped for another without the aim leaving it.
// - A code is gone, and may be sent again, only once it has been missing from the read frames for `holdGone` ms and
//   from `goneFrames` read frames in a row: a slow phone reads few frames, and a gap between reads is not absence.
//   A light-on-dark code is missed only by frames that looked for light-on-dark codes.
// - Of several codes in one frame the one nearest the middle is sent; the others in view elsewhere count as handled,
//   so two labels side by side don't take turns. A code read once shuts nothing out.
// Reads are { code, x, y, w, h, linear, inverted }, from ZXing or the browser's detector alike: the rule needs no
// more than values and boxes.
export function createHold({ holdGone = 1500, goneFrames = 3, confirmReads = 2, rivalMs = 300, rivalFrames = 3,
  doubtMs = 1500, leftMs = 120, leftFrames = 3 } = {}) {
  const tracked = new Map();   // code -> { missed, last, sent, inverted }
  let places = [];             // { box, seen, empty, inverted, codes: code -> { t, n }, streak, count, lock, sent }
  let n = 0;                   // read frames so far
  const gone = (t, now) => t.missed >= goneFrames && now - t.last >= holdGone;
  return function frame(reads, now, { invertTried = true } = {}) {
    n++;
    const inFrame = new Set(reads.map((r) => r.code));
    for (const [code, t] of tracked) {
      if (inFrame.has(code) || (t.inverted && !invertTried)) continue;
      t.missed++;
      if (gone(t, now)) tracked.delete(code);
    }
    // Each read goes to the place it overlaps most, or starts one.
    const at = new Map();   // place -> its reads of this frame
    const placeOf = new Map();
    for (const r of reads) {
      const box = region(r);
      let best = null, most = 0;
      for (const p of places) {
        const o = overlap(box, p.box);
        if (o > most) [best, most] = [p, o];
      }
      if (!best) {
        places.push((best = { box, seen: now, empty: 0, codes: new Map(), streak: null, count: 0, lock: null,
          sent: new Set(), run: 0, runCode: null, arrived: undefined }));
      }
      if (!at.has(best)) at.set(best, []);
      at.get(best).push(r);
      placeOf.set(r, best);
    }
    for (const p of places) {
      const here = at.get(p);
      if (!here) {
        if (!p.inverted || invertTried) p.empty++;
        continue;
      }
      // The label's region now: where this frame read it.
      const boxes = here.map(region);
      p.box = { x0: Math.min(...boxes.map((b) => b.x0)), x1: Math.max(...boxes.map((b) => b.x1)),
        y0: Math.min(...boxes.map((b) => b.y0)), y1: Math.max(...boxes.map((b) => b.y1)) };
      // Nothing read here for a while before this frame: the label left, and this is a new one. Counted up to this
      // read, since a camera reads the gap's last frames only as the next label comes.
      const arrived = p.empty >= leftFrames && now - p.seen >= leftMs;
      if (arrived) [p.lock, p.arrived] = [null, n];
      const gapless = p.empty === 0;
      p.seen = now;
      p.empty = 0;
      p.inverted = here.every((r) => r.inverted);
      const codes = new Set(here.map((r) => r.code));
      // Two codes at one place in one frame: neither agrees with itself there.
      if (codes.size > 1) [p.streak, p.count] = [null, 0];
      else if (p.streak === here[0].code) p.count++;
      else [p.streak, p.count] = [here[0].code, 1];
      // How many frames in a row, since it arrived, have read this one code and nothing else here.
      p.run = codes.size === 1 && gapless && !arrived && p.runCode === here[0].code ? p.run + 1 : 1;
      p.runCode = codes.size === 1 ? here[0].code : null;
      for (const code of codes) p.codes.set(code, { t: now, n });
      // The code sent from here is gone from it: the place may take another label.
      const locked = p.lock && p.codes.get(p.lock);
      if (locked && !codes.has(p.lock) && n - locked.n >= goneFrames && now - locked.t >= holdGone) p.lock = null;
    }
    // Nothing read at a place for a while: the label has left, and another brought there is a new scan. The place
    // itself is kept as long as a code must be gone to be new: a label read now and then (a slow phone, a swaying
    // hand) gathers its agreement over the gaps.
    for (const p of places) if (p.empty >= leftFrames && now - p.seen >= leftMs) p.lock = null;
    places = places.filter((p) => p.empty < goneFrames || now - p.seen < holdGone);
    const agreed = (r) => {
      const p = placeOf.get(r), t = tracked.get(r.code);
      if (t?.sent || p.lock || p.streak !== r.code || p.count < (r.linear ? confirmReads : 1)) return false;
      // Read in frames in a row since it arrived, it is a label of its own: what was read here before it came is
      // the last label's (items scanned one after the other), not a rival. Reads now and then, as of a swaying
      // label, are no such run: there the rivals count.
      const fresh = p.runCode === r.code && p.run >= (r.linear ? confirmReads : 1) && p.arrived !== undefined;
      for (const [code, seen] of p.codes) {
        if (fresh && seen.n < p.arrived) continue;
        const quiet = p.sent.has(code) ? rivalMs : Math.max(rivalMs, doubtMs);
        if (code !== r.code && (now - seen.t < quiet || n - seen.n < rivalFrames)) return false;
      }
      return true;
    };
    for (const r of reads) {
      let t = tracked.get(r.code);
      if (!t) tracked.set(r.code, (t = { missed: 0, last: now, sent: false }));
      t.missed = 0;
      t.last = now;
      t.inverted = !!r.inverted;
    }
    const pick = reads.find(agreed);
    if (!pick) return null;
    for (const r of reads) {
      if (r !== pick && placeOf.get(r) === placeOf.get(pick)) continue;
      tracked.get(r.code).sent = true;
      placeOf.get(r).lock ??= r.code;
      placeOf.get(r).sent.add(r.code);
    }
    return pick.code;
  };
}
