// Random ids for scans, quantities and pairings: unique without asking anyone.
export function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  // Plain http (a phone on the local network without TLS) has no randomUUID.
  return Array.from(crypto.getRandomValues(new Uint8Array(16)), (b) => b.toString(16).padStart(2, "0")).join("");
}
