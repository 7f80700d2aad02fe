// The front door: what is refused before any object is touched, and what is served as a static page.
import { SELF, env, listDurableObjectIds } from "cloudflare:test";
import { describe, expect, it } from "vitest";
import { connectComputer, connectPhone, newKey, origin, pairingOf, postScan, upgrade } from "./helpers.js";

const good = "Zx-_09azAZqwertyuiopas";

async function objectCount() {
  return (await listDurableObjectIds(env.PAIRING)).length;
}

describe("refused before an object is touched", () => {
  const cases = [
    ["computer without Authorization", "/tallyhop/api/ws", {}, 401],
    ["computer with another scheme", "/tallyhop/api/ws", { Authorization: `Basic ${good}` }, 401],
    ["computer with a 21-character key", "/tallyhop/api/ws", { Authorization: `Bearer ${good.slice(1)}` }, 401],
    ["computer with a '+' in the key", "/tallyhop/api/ws", { Authorization: `Bearer ${good}+` }, 401],
    ["computer with a padded key", "/tallyhop/api/ws", { Authorization: `Bearer ${good}==` }, 401],
    ["computer with a key of 129 characters", "/tallyhop/api/ws", { Authorization: `Bearer ${"A".repeat(129)}` }, 401],
    ["computer with a blank inside the key", "/tallyhop/api/ws", { Authorization: `Bearer ${good.slice(0, 11)} ${good.slice(11)}` }, 401],
    ["phone without subprotocols", "/tallyhop/api/phone", {}, 401],
    ["phone with korvane.v1 only", "/tallyhop/api/phone", { "Sec-WebSocket-Protocol": "korvane.v1" }, 401],
    ["phone with a short key", "/tallyhop/api/phone", { "Sec-WebSocket-Protocol": `korvane.v1, key.${good.slice(2)}` }, 401],
    ["phone with two keys", "/tallyhop/api/phone", { "Sec-WebSocket-Protocol": `korvane.v1, key.${good}, key.${good}` }, 401],
    ["phone without korvane.v1", "/tallyhop/api/phone", { "Sec-WebSocket-Protocol": `key.${good}` }, 400],
  ];
  it.each(cases)("%s", async (_, path, headers, status) => {
    const before = await objectCount();
    const res = await upgrade(path, headers);
    expect(res.status).toBe(status);
    expect(res.webSocket).toBeNull();
    const text = await res.text();
    expect(text).not.toContain(good);
    expect(await objectCount()).toBe(before);
  });

  it("answers a request that is no WebSocket upgrade with 426, and another method with 405", async () => {
    const plain = await SELF.fetch(`${origin}/tallyhop/api/ws`, { headers: { Authorization: `Bearer ${good}` } });
    expect(plain.status).toBe(426);
    const post = await SELF.fetch(`${origin}/tallyhop/api/phone`, { method: "POST" });
    expect(post.status).toBe(405);
  });

  it("answers an unknown API path with 404 instead of a page", async () => {
    for (const path of ["/tallyhop/api/", "/tallyhop/api/nope", "/tallyhop/api/constructor", "/tallyhop/api/ws/x"]) {
      const res = await SELF.fetch(origin + path);
      expect(res.status, path).toBe(404);
    }
  });
});

describe("GET /tallyhop/api/health", () => {
  it("answers ok and the page's version, nothing about pairings, and touches no object", async () => {
    await connectComputer(newKey());
    const before = await objectCount();
    const res = await SELF.fetch(`${origin}/tallyhop/api/health`);
    expect(res.status).toBe(200);
    expect(res.headers.get("Content-Type")).toBe("application/json");
    expect(res.headers.get("Cache-Control")).toBe("no-store");
    const body = await res.json();
    expect(Object.keys(body).sort()).toEqual(["ok", "version"]);
    expect(body.ok).toBe(true);
    expect(body.version).toMatch(/^[0-9a-f]{16}$/);
    expect(await objectCount()).toBe(before);
    expect((await SELF.fetch(`${origin}/tallyhop/api/health`, { method: "POST" })).status).toBe(405);
  });
});

describe("the limit per client address", () => {
  // The tests' limit is 5 a minute (vitest.config.js). The window is a fixed minute, so one that ends mid-test may let
  // up to twice as many through, never more; each case has addresses of its own.
  const limit = 5;
  let serial = 0;
  const addresses = () => {
    serial += 1;
    return [`198.51.100.${serial}`, `2001:db8:${serial}:7::1`, `2001:db8:${serial}:7:ffff::2`, `2001:db8:${serial}:8::1`];
  };
  const phone = (address, key) =>
    upgrade("/tallyhop/api/phone", { "Sec-WebSocket-Protocol": `korvane.v1, key.${key}`, "CF-Connecting-IP": address });
  const computer = (address, key) =>
    upgrade("/tallyhop/api/ws", { Authorization: `Bearer ${key}`, "CF-Connecting-IP": address });
  const post = (address, key) =>
    SELF.fetch(`${origin}/tallyhop/api/scan`, {
      method: "POST", headers: { "CF-Connecting-IP": address }, body: JSON.stringify({ key, code: "c" }),
    });
  const close = (res) => {
    res.webSocket?.accept();
    res.webSocket?.close();
  };

  it.each([
    ["WebSocket openings, phones' and computers' together", async (address, i) => (i % 2 ? phone : computer)(address, newKey()), 101],
    ["POST scans", (address) => post(address, newKey()), 404],
  ])("%s: the first five pass, then 429 before any object is touched", async (_, open, passed) => {
    const [v4] = addresses();
    const answers = [];
    for (let i = 0; i < limit * 2 + 1; i++) {
      const before = await objectCount();
      const res = await open(v4, i);
      close(res);
      answers.push(res.status);
      if (res.status === 429) {
        expect(res.headers.get("Retry-After")).toBe("60");
        expect(await objectCount()).toBe(before);
      }
    }
    expect(answers.slice(0, limit)).toEqual(Array(limit).fill(passed));
    expect(answers).toContain(429);
    expect(answers.filter((s) => s === passed).length).toBeLessThanOrEqual(limit * 2);
  });

  it("counts an IPv6 address by its /64, and other addresses apart", async () => {
    const [v4, v6, sameNet, otherNet] = addresses();
    const statuses = async (address, n) => {
      const out = [];
      for (let i = 0; i < n; i++) {
        const res = await phone(address, newKey());
        close(res);
        out.push(res.status);
      }
      return out;
    };
    const first = [...(await statuses(v6, limit)), ...(await statuses(sameNet, limit + 1))];
    expect(first.slice(0, limit)).toEqual(Array(limit).fill(101));
    expect(first).toContain(429);
    expect(await statuses(otherNet, 1)).toEqual([101]);
    expect(await statuses(v4, 1)).toEqual([101]);
  });
});

describe("the pairing's object", () => {
  it("is named by the key's SHA-256, never by the key", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const expected = (await pairingOf(key)).id.toString();
    const ids = (await listDurableObjectIds(env.PAIRING)).map((id) => id.toString());
    expect(ids).toContain(expected);
    expect(ids.join()).not.toContain(key);
    computer.close();
  });

  it("is the same for a computer and a phone with one key, and another for another key", async () => {
    const key = newKey();
    const computer = await connectComputer(key);
    const phone = await connectPhone(key);
    const stranger = await connectPhone(newKey());
    expect(phone.protocol).toBe("korvane.v1");
    expect(phone.status).toEqual({ type: "status", computer: true });
    expect(stranger.status).toEqual({ type: "status", computer: false });
    computer.close();
  });

  it("accepts a key longer than Korvane's own", async () => {
    const computer = await connectComputer(newKey() + "A".repeat(100));
    computer.close();
  });
});

describe("POST /tallyhop/api/scan refusals", () => {
  const cases = [
    ["not JSON", "{", 400],
    ["an array", "[]", 400],
    ["no code", { key: good }, 400],
    ["a numeric code", { key: good, code: 5 }, 400],
    ["a numeric id", { key: good, code: "x", id: 7 }, 400],
    ["an empty id", { key: good, code: "x", id: "" }, 400],
    ["an id of 129 characters", { key: good, code: "x", id: "i".repeat(129) }, 400],
    ["no key", { code: "x" }, 401],
    ["a malformed key", { key: "short", code: "x" }, 401],
    ["a body over 80 KiB", { key: good, code: "x".repeat(90 * 1024) }, 413],
  ];
  it.each(cases)("%s", async (_, body, status) => {
    const res = await postScan(body);
    expect(res.status).toBe(status);
    expect(res.headers.get("Content-Type")).toBe("application/json");
    const answer = await res.json();
    expect(answer.ok).toBe(false);
    expect(answer.error).not.toContain(good);
  });

  it("stops reading a body without a length at the limit and answers 413", async () => {
    // 8 MiB in 64 KiB chunks, made only as the relay reads them.
    const chunk = new Uint8Array(64 * 1024).fill(0x61);
    let pulled = 0;
    const body = new ReadableStream({
      pull(controller) {
        if (pulled >= 8 * 1024 * 1024) return controller.close();
        pulled += chunk.byteLength;
        controller.enqueue(chunk);
      },
    });
    const res = await SELF.fetch(`${origin}/tallyhop/api/scan`, { method: "POST", body });
    expect(res.status).toBe(413);
    expect(await res.json()).toMatchObject({ ok: false });
    // The limit is 80 KiB; what was made beyond it is what the runtime buffers ahead, not the whole body.
    expect(pulled).toBeLessThan(1024 * 1024);
  });

  it("takes only POST", async () => {
    const res = await SELF.fetch(`${origin}/tallyhop/api/scan`);
    expect(res.status).toBe(405);
    expect(res.headers.get("Allow")).toBe("POST");
  });
});

describe("static pages", () => {
  it("serves the help page with a policy that allows only the relay's own origin", async () => {
    const res = await SELF.fetch(`${origin}/tallyhop/`);
    expect(res.status).toBe(200);
    expect(res.headers.get("Content-Type")).toMatch(/^text\/html/);
    expect(await res.text()).toContain("<h1>Korvane</h1>");
    const csp = res.headers.get("Content-Security-Policy");
    expect(csp).toContain("default-src 'none'");
    expect(csp).toContain("script-src 'self' 'wasm-unsafe-eval'");
    expect(csp).toContain("connect-src 'self'");
    // No other host, scheme or inline code anywhere in the policy.
    expect(csp).not.toMatch(/https?:|wss?:|\*|'unsafe-inline'|'unsafe-eval'|blob:/);
    expect(res.headers.get("X-Content-Type-Options")).toBe("nosniff");
  });

  it("sends the bare origin to the help page", async () => {
    const res = await SELF.fetch(`${origin}/`, { redirect: "manual" });
    expect(res.status).toBe(302);
    expect(res.headers.get("Location")).toBe("/tallyhop/");
  });
});
