// The pairing's rate limit: a token bucket, `burst` scans at once and `rate` a second after that. It lives in the
// object's memory only: an object woken afresh starts with a full bucket.
export class TokenBucket {
  // `now` is the clock in milliseconds; tests pass their own.
  constructor(rate, burst, now = Date.now) {
    this.rate = rate;
    this.burst = burst;
    this.now = now;
    this.tokens = burst;
    this.filledAt = now();
  }

  // Takes a token: true, or false when none is left.
  take() {
    const now = this.now();
    this.tokens = Math.min(this.burst, this.tokens + ((now - this.filledAt) / 1000) * this.rate);
    this.filledAt = now;
    if (this.tokens < 1) return false;
    this.tokens -= 1;
    return true;
  }
}
