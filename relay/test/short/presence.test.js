// The one presence test that waits for a silence, in a runtime where a second of it is enough (see
// vitest.config.js): the alarm does its work unasked. The rest is in test/presence.test.js.
import { describe, expect, it } from "vitest";
import { connectComputer, connectPhone, newKey } from "../helpers.js";

describe("a computer that stops pinging", () => {
  it("is closed and the phones are told by the alarm, with nothing else happening", async () => {
    const key = newKey();
    const started = Date.now();
    const computer = await connectComputer(key);
    const phone = (await connectPhone(key)).keepAlive();
    expect(phone.status).toEqual({ type: "status", computer: true });
    expect(await phone.nextJSON(5000)).toEqual({ type: "status", computer: false });
    // Not at once: only once the second of silence since the computer connected is over.
    expect(Date.now() - started).toBeGreaterThanOrEqual(1000);
    expect(await computer.next()).toBeNull();
    expect(computer.closed).toEqual({ code: 4008, reason: "No ping from this computer for too long" });
  });
});
