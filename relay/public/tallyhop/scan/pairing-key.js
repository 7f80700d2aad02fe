// What a pairing key looks like, for the scanner page and the relay alike: a link whose key the relay would refuse
// must be refused on the phone too, or it reconnects for ever. Korvane's keys are 16 random bytes in unpadded
// base64url (22 characters); longer keys are accepted up to a bound, so a future key format still pairs while a
// megabyte of header never reaches a hash.
const keyPattern = /^[A-Za-z0-9_-]{22,128}$/;

export function validKey(key) {
  return typeof key === "string" && keyPattern.test(key);
}
