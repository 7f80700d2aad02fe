// The phone's network as a test drives it: a TCP proxy between the page and the relay that reads the WebSocket frames
// going through, so a test can act the moment a scan goes out or its answer comes back. cut() stops everything as a
// lost Wi-Fi does: bytes on the way are kept, as a phone's network stack keeps them, and new connections fail;
// restore() delivers what was kept and lets connections through again. refuse() only fails new connections, as a
// relay that is starting does. hold(test) keeps back single frames the page sends while the rest flows.
import net from "node:net";

// One WebSocket frame of `buf` from `at`: { end, opcode, text } once whole, or null. Client frames are masked.
function frameAt(buf, at) {
  if (buf.length < at + 2) return null;
  const opcode = buf[at] & 0x0f, masked = buf[at + 1] & 0x80;
  let len = buf[at + 1] & 0x7f, p = at + 2;
  if (len === 126) {
    if (buf.length < p + 2) return null;
    len = buf.readUInt16BE(p);
    p += 2;
  } else if (len === 127) {
    if (buf.length < p + 8) return null;
    len = Number(buf.readBigUInt64BE(p));
    p += 8;
  }
  const mask = masked ? buf.subarray(p, p + 4) : null;
  if (masked) p += 4;
  if (buf.length < p + len) return null;
  const payload = Buffer.from(buf.subarray(p, p + len));
  if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
  return { end: p + len, opcode, text: opcode === 1 ? payload.toString("utf8") : "" };
}

// `relay`: the relay's origin. Returns { origin, cut(), restore(), hold(test), release(), frames, on(fn), close() }.
// frames: every text frame seen, [{ dir: "up" | "down", text, m (parsed JSON or null), t (Date.now()), conn }].
// on(fn): fn(frame, proxy) is called for each frame before it goes on; it may cut() or hold then.
export async function startPhoneNetwork(relay) {
  const target = new URL(relay);
  const frames = [], listeners = [], conns = new Set(), held = [];
  let isCut = false, refusing = false, holdTest = null, n = 0;

  function connection(client) {
    const id = ++n;
    const c = { id, client, upstream: net.connect(Number(target.port), target.hostname), up: [], down: [],
      clientGone: false, upGone: false, handshake: true, inUp: Buffer.alloc(0), inDown: Buffer.alloc(0),
      downHandshake: true };
    conns.add(c);
    client.setNoDelay(true);
    c.upstream.setNoDelay(true);

    const toRelay = (bytes) => (isCut ? c.up.push(bytes) : !c.upGone && c.upstream.write(bytes));
    const toPhone = (bytes) => (isCut ? c.down.push(bytes) : !c.clientGone && client.write(bytes));

    function note(dir, text) {
      let m = null;
      try {
        m = JSON.parse(text);
      } catch {}
      const f = { dir, text, m, t: Date.now(), conn: id };
      frames.push(f);
      for (const fn of listeners) fn(f);
      return f;
    }

    client.on("data", (data) => {
      if (c.plain) return toRelay(data);
      c.inUp = Buffer.concat([c.inUp, data]);
      if (c.handshake) {
        const end = c.inUp.indexOf("\r\n\r\n");
        if (end < 0) return;
        // The page's files and other requests go through as they are.
        if (!/^upgrade:\s*websocket/im.test(c.inUp.subarray(0, end).toString("latin1"))) {
          c.plain = true;
          toRelay(c.inUp);
          c.inUp = null;
          return;
        }
        // Uncompressed, so that the frames can be read here.
        const request = c.inUp.subarray(0, end + 4).toString("latin1").replace(/^sec-websocket-extensions:.*\r\n/gim, "");
        toRelay(Buffer.from(request, "latin1"));
        c.inUp = c.inUp.subarray(end + 4);
        c.handshake = false;
      }
      for (;;) {
        const f = frameAt(c.inUp, 0);
        if (!f) break;
        const bytes = c.inUp.subarray(0, f.end);
        c.inUp = c.inUp.subarray(f.end);
        const seen = f.opcode === 1 ? note("up", f.text) : null;
        if (seen && holdTest?.(seen)) held.push({ c, bytes, frame: seen });
        else toRelay(bytes);
      }
    });
    c.upstream.on("data", (data) => {
      if (c.plain) return toPhone(data);
      c.inDown = Buffer.concat([c.inDown, data]);
      if (c.downHandshake) {
        const end = c.inDown.indexOf("\r\n\r\n");
        if (end < 0) return;
        toPhone(c.inDown.subarray(0, end + 4));
        c.inDown = c.inDown.subarray(end + 4);
        c.downHandshake = false;
      }
      for (;;) {
        const f = frameAt(c.inDown, 0);
        if (!f) break;
        const bytes = c.inDown.subarray(0, f.end);
        c.inDown = c.inDown.subarray(f.end);
        if (f.opcode === 1) note("down", f.text);
        toPhone(bytes);
      }
    });
    // A side that is gone is gone for the other too, once what the network kept for it was delivered.
    const endClient = () => {
      c.clientGone = true;
      if (!isCut) c.upstream.end();
      settle();
    };
    const endUpstream = () => {
      c.upGone = true;
      if (!isCut) client.destroy();
      settle();
    };
    const settle = () => c.clientGone && c.upGone && conns.delete(c);
    client.on("close", endClient).on("error", endClient);
    c.upstream.on("close", endUpstream).on("error", endUpstream);
  }

  const server = net.createServer((client) => {
    // No network: the phone's connection fails.
    if (isCut || refusing) return client.destroy();
    connection(client);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    frames,
    on: (fn) => listeners.push(fn),
    cut() {
      isCut = true;
    },
    isCut: () => isCut,
    // New connections fail (or, with false, go through again); those open go on as they are.
    refuse(on = true) {
      refusing = on;
    },
    refusing: () => refusing,
    // What the network kept goes on: to the relay first (a frame held through the outage arrives late), then to
    // the phone; sides that went away meanwhile are closed now.
    restore() {
      isCut = false;
      for (const c of conns) {
        for (const b of c.up.splice(0)) if (!c.upGone) c.upstream.write(b);
        for (const b of c.down.splice(0)) if (!c.clientGone) c.client.write(b);
        if (c.clientGone) c.upstream.end();
        if (c.upGone) c.client.destroy();
      }
    },
    // Frames the page sends that `test(frame)` picks are kept back until release().
    hold(test) {
      holdTest = test;
    },
    release() {
      holdTest = null;
      for (const { c, bytes } of held.splice(0)) if (!c.upGone) c.upstream.write(bytes);
    },
    async close() {
      for (const c of conns) {
        c.client.destroy();
        c.upstream.destroy();
      }
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
