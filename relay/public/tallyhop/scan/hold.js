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

// Whether two reads are of the same spot of the picture: their centres lie within half the larger one's length of
// each other. A different code read there is the same label read another way. (ZXing places a 1-D code on the line
// it read, a box with no height, so the length is what counts.)
export function samePlace(a, b) {
  const reach = Math.max(a.w || 0, a.h || 0, b.w || 0, b.h || 0) / 2;
  return Math.hypot(a.x - b.x, a.y - b.y) <= reach;
}

// One hold, one scan. Returns frame(reads, now, { invertTried }) -> the code to send, or null.
//
// - A 1-D code is sent once it has been read in `confirmReads` read frames with no other code read at its place in
//   between: a blurred label now and then reads as another code with a valid check digit, and a wrong product number
//   typed into a stock list is worse than a scan a moment later. 2-D codes carry error correction; one read is enough.
// - A code is gone, and may be sent again, only once it has been missing from the read frames for `holdGone` ms and
//   from `goneFrames` read frames in a row: a slow phone reads few frames, and a gap between reads is not absence.
//   A light-on-dark code is missed only by frames that looked for light-on-dark codes.
// - Of several codes in one frame the one nearest the middle is sent; the others in view elsewhere count as handled,
//   so two labels side by side don't take turns. A code read once shuts nothing out.
export function createHold({ holdGone = 1500, goneFrames = 3, confirmReads = 2 } = {}) {
  const tracked = new Map();   // code -> { reads, missed, last, sent, place, inverted }
  return function frame(reads, now, { invertTried = true } = {}) {
    const inFrame = new Set(reads.map((r) => r.code));
    for (const [code, t] of tracked) {
      if (inFrame.has(code) || (t.inverted && !invertTried)) continue;
      t.missed++;
      if (t.missed >= goneFrames && now - t.last >= holdGone) tracked.delete(code);
    }
    for (const r of reads) {
      let t = tracked.get(r.code);
      if (!t) tracked.set(r.code, (t = { reads: 0, missed: 0, last: now, sent: false }));
      t.reads++;
      t.missed = 0;
      t.last = now;
      t.place = r;
      t.inverted = !!r.inverted;
      t.need = r.linear ? confirmReads : 1;
      // Another code read where this one was unsends nothing but starts its count again.
      for (const [code, o] of tracked) {
        if (!inFrame.has(code) && !o.sent && o.place && samePlace(o.place, r)) o.reads = 0;
      }
    }
    const pick = reads.find((r) => {
      const t = tracked.get(r.code);
      return !t.sent && t.reads >= t.need;
    });
    if (!pick) return null;
    for (const r of reads) if (r === pick || !samePlace(r, pick)) tracked.get(r.code).sent = true;
    return pick.code;
  };
}
