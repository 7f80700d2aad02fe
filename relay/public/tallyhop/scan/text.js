// Texts the user sees, together so they can be read and checked. A clerk acts on them: they name the phone, the
// computer or the code, never the machinery between them. What became of a scan is worded in shared/outcomes.js,
// which Korvane's control page reads too.
import { ONE_MORE, SEND_AGAIN } from "../../../shared/outcomes.js";

const ordinal = (n) => {
  const tens = n % 100, ones = n % 10;
  const suffix = tens >= 11 && tens <= 13 ? "th" : ({ 1: "st", 2: "nd", 3: "rd" })[ones] ?? "th";
  return `${n}${suffix}`;
};

export const TEXT = {
  title: "Korvane scanner",
  paired: (name) => `Paired with ${name}`,
  scansTo: (name) => `Scans go to ${name}`,
  computers: {
    chosen: "Scans go here",
    use: "Use",
    remove: "Remove",
    added: (name) => `Added ${name}. Scans go there now.`,
    switched: (name) => `Scans go to ${name}`,
    renewed: (name) => `Paired with ${name} again`,
    full: (n) => `This phone has ${n} computers already. Remove one to add another.`,
    removeTitle: (name) => `Remove ${name}?`,
    removeText: (name) => `This phone stops sending scans to ${name}. To pair it again, scan the QR code in Korvane's window.`,
    cancel: "Cancel",
  },
  again: ONE_MORE,
  stop: "Stop",
  batch: {
    count: (ok, total, verb) => `${ok} of ${total} ${verb}`,
    verbs: { typed: "typed", "typed-copied": "typed", pasted: "pasted", copied: "copied" },
    failed: (n, text) => `${ordinal(n)}: ${text}`,
    unsent: (n) => `${n} not sent`,
    stopped: "Stopped",
  },
  repeat: {
    choices: [[0, "Off"], [10000, "10 seconds"], [30000, "30 seconds"], [60000, "1 minute"], [300000, "5 minutes"]],
    title: (ago) => `Scanned ${ago} ago. Send again?`,
    ago: (ms) => (ms < 60000 ? `${Math.max(1, Math.round(ms / 1000))} s` : `${Math.round(ms / 60000)} min`),
    send: "Send again",
    skip: "Don't send",
    skipped: (code) => `Not sent: ${code}`,
  },
  someComputer: "your computer",
  unpairedTitle: "Not paired yet",
  unpaired: "On your computer, open Korvane and scan the QR code in its window with this phone's camera. The link opens this scanner, paired with that computer.",
  badLinkTitle: "This pairing link is incomplete",
  badLink: "Scan the QR code in Korvane's window again, or tap New pairing code there first.",
  replacedTitle: "New pairing code",
  replaced: (name) => `${name} made a new pairing code. Scan the new QR code in Korvane's window with this phone's camera to pair again.`,
  status: {
    connecting: () => "Connecting…",
    // The phone's own network is blamed only when the browser says it is offline.
    down: () => "Can't reach the scanning service. Trying again… If this lasts, reload the page",
    phoneOffline: () => "This phone is offline. Check its Wi-Fi or mobile data. Trying again…",
    ok: () => "Connected",
    paused: (name) => `Paused on ${name}`,
    offline: (name) => `${name} isn't connected`,
    replaced: (name) => `${name} has a new pairing code`,
  },
  cameraInsecure: "The camera needs a secure page. Open this scanner through an https:// address. You can still type codes below.",
  cameraMissing: "No camera was found. You can still type codes below.",
  cameraRefused: "The camera is blocked for this page. Allow it in the browser's settings, then tap Try again. You can still type codes below.",
  cameraBusy: "The camera is in use by another app. Close that app, then tap Try again.",
  cameraFailed: (why) => `The camera couldn't start (${why}). You can still type codes below.`,
  cameraStarting: "Starting the camera…",
  readerFailed: "The barcode reader couldn't load. Reload the page to try again. You can still type codes below.",
  sendAgain: SEND_AGAIN,
  sentAgain: "Sent again",
  copied: (code) => `Copied ${code}`,
  copyFailed: "Couldn't copy",
  copyHint: "Tap to copy",
  flash: { ok: "✓", bad: "✗", unknown: "?" },
  // A GS1 label's parts, in the words on the label.
  gs1: {
    gtin: "GTIN", contentGtin: "Contains GTIN", sscc: "SSCC", batch: "Batch/lot", produced: "Production date",
    due: "Due date", packed: "Packed on", bestBefore: "Best before", sellBy: "Sell by", expiry: "Expiry",
    variant: "Variant", serial: "Serial", quantity: "Quantity", additionalId: "Product ID",
    customerPart: "Customer part no.", order: "Order no.", location: "Location (GLN)", origin: "Country of origin",
    netWeightKg: "Net weight", netWeightLb: "Net weight", grossWeightKg: "Gross weight", netVolumeL: "Net volume",
    other: (ai) => `AI ${ai}`,
  },
  units: { netWeightKg: "kg", netWeightLb: "lb", grossWeightKg: "kg", netVolumeL: "l" },
  gs1Invalid: (error, ai) => `Not a valid GS1 label (${{
    checkDigit: `check digit of AI ${ai}`, date: `date in AI ${ai}`, ai: `unknown AI ${ai}`, chars: `characters in AI ${ai}`,
    tooLong: `AI ${ai} too long`, short: `AI ${ai} too short`,
  }[error] ?? "empty"}), sent as read`,
  exportName: (day, type = "csv") => `korvane-scans-${day}.${type}`,
  csvHeader: ["time", "computer", "code", "outcome"],
  exportAs: {
    title: "Save the scans as",
    text: "A spreadsheet opens in Excel and others with every code exactly as scanned. CSV is plain text.",
    sheet: "Spreadsheet (.xlsx)",
    csv: "CSV",
  },
  exportFailed: "Couldn't make the spreadsheet. Try again, or save the scans as CSV.",
  exported: (n) => (n === 1 ? "Saved 1 scan" : `Saved ${n} scans`),
  clearArmed: "Tap again to clear",
  cleared: "Scans cleared",
  recordFull: "This phone's storage is full: new scans are not kept for Export. Export the scans, then clear them.",
};
