// Sound and vibration: a short high beep for a read; a low double tone for a scan the computer did not take, so a
// person who isn't looking at the phone still notices.
let audio = null;

// Phones allow sound only after a tap: the audio context is made (or resumed) by the first one.
export function unlockAudio() {
  try {
    audio ??= new (globalThis.AudioContext || globalThis.webkitAudioContext)();
    if (audio.state === "suspended") audio.resume();
  } catch {
    audio = null;
  }
}

function tone(freq, start, ms) {
  const osc = audio.createOscillator();
  const gain = audio.createGain();
  const t = audio.currentTime + start / 1000;
  osc.type = "square";
  osc.frequency.value = freq;
  gain.gain.setValueAtTime(0.0001, t);
  gain.gain.exponentialRampToValueAtTime(0.2, t + 0.005);
  gain.gain.setValueAtTime(0.2, t + ms / 1000 - 0.01);
  gain.gain.exponentialRampToValueAtTime(0.0001, t + ms / 1000);
  osc.connect(gain).connect(audio.destination);
  osc.start(t);
  osc.stop(t + ms / 1000 + 0.02);
}

// kind: "read" | "bad"
export function feedback(kind, sound) {
  if (sound && audio && audio.state === "running") {
    try {
      if (kind === "read") tone(2700, 0, 60);
      else {
        tone(440, 0, 120);
        tone(330, 160, 180);
      }
    } catch {}
  }
  try {
    navigator.vibrate?.(kind === "read" ? 40 : [120, 80, 120]);
  } catch {}
}
