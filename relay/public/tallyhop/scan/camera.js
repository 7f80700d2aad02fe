// The camera: starts and stops it, reads one frame at a time and hands each frame's aimed reads to `onFrame`.
// state.camera is "off" | "starting" | "on" | "insecure" | "missing" | "refused" | "busy" | "failed" | "reader".
import { aimed, shownRect } from "./hold.js";
import { makeReader } from "./reader.js";

// events: { change(camera, why), frame(reads, now, { invertTried }), probe(event, data) }
export function createCamera(video, events) {
  let stream = null, gen = 0, starting = false;
  const self = { torch: null };   // null: no torch; else whether it is on

  async function start() {
    if (stream || starting || document.hidden) return;
    if (!globalThis.isSecureContext) return events.change("insecure");
    if (!navigator.mediaDevices?.getUserMedia) return events.change("missing");
    const g = ++gen;
    starting = true;
    events.change("starting");
    // The reader is made ready while the browser starts the camera on its own threads: both take hundreds of
    // milliseconds on a first open.
    const reader = makeReader(events.probe);
    reader.catch(() => {});
    let s;
    try {
      s = await navigator.mediaDevices.getUserMedia({
        audio: false,
        video: { facingMode: { ideal: "environment" }, width: { ideal: 1280 }, height: { ideal: 720 } },
      });
    } catch (err) {
      if (g !== gen) return;
      starting = false;
      const name = err?.name;
      if (name === "NotAllowedError" || name === "SecurityError") return events.change("refused");
      if (name === "NotFoundError" || name === "OverconstrainedError") return events.change("missing");
      if (name === "NotReadableError" || name === "AbortError") return events.change("busy");
      return events.change("failed", String(err?.message || name || err));
    }
    events.probe("stream", { t: performance.now() });
    if (g === gen) starting = false;
    // Hidden (or stopped) while the browser asked for permission: let the camera go at once.
    if (g !== gen || document.hidden) {
      s.getTracks().forEach((t) => t.stop());
      if (g === gen) events.change("off");
      return;
    }
    stream = s;
    video.srcObject = s;
    try {
      await video.play();
    } catch {}
    events.probe("camera", { t: performance.now() });
    self.torch = s.getVideoTracks()[0]?.getCapabilities?.().torch ? false : null;
    events.change("on");
    let read;
    try {
      read = await reader;
    } catch {
      return events.change("reader");
    }
    if (g === gen) readFrames(g, read);
  }

  function stop() {
    gen++;
    starting = false;
    stream?.getTracks().forEach((t) => t.stop());
    stream = null;
    video.srcObject = null;
    self.torch = null;
  }

  async function setTorch(on) {
    const track = stream?.getVideoTracks()[0];
    if (!track) return;
    try {
      await track.applyConstraints({ advanced: [{ torch: on }] });
      self.torch = on;
    } catch {
      self.torch = null;
    }
  }

  // One frame at a time: the next is looked at once the previous has been read, so a slow phone skips frames
  // instead of queueing them.
  function readFrames(g, read) {
    const next = () => {
      if (g !== gen) return;
      if (video.requestVideoFrameCallback) video.requestVideoFrameCallback(look);
      else requestAnimationFrame(() => look(performance.now(), null));
    };
    const look = async (now, meta) => {
      if (g !== gen) return;
      if (video.readyState < 2 || !video.videoWidth) return next();
      const rect = shownRect(video);
      const start = performance.now();
      let found = null;
      try {
        found = await read(video, rect);
      } catch {
        // A frame that can't be read is skipped, and says nothing about what is in view; the next one may be fine.
      }
      const end = performance.now();
      if (g !== gen) return;
      if (!found) return next();
      events.probe("frame", { start, end, frame: meta?.presentedFrames, shown: meta?.presentationTime,
        codes: found.reads.map((b) => b.code) });
      events.frame(aimed(found.reads, rect), end, { invertTried: found.invertTried });
      next();
    };
    next();
  }

  return Object.assign(self, { start, stop, setTorch, live: () => !!stream });
}
