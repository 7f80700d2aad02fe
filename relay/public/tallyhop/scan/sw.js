// The installed scanner opens with no network: this worker keeps the page, its modules, style, icons and the
// reader's .wasm in a cache named by the page's version (vendor/version.js, stamped by relay/scripts/build-page.mjs)
// and answers from it. A new version is fetched in the background and takes effect on the next open. It never
// touches the connection to the computer: scans are not queued here.
// A page open while a new version arrives still loads its reader later (the worker, ZXing, the .wasm): it asks for
// those with its own version (`?v=`), and they come from that version's cache, so one visit never mixes two versions.
importScripts("vendor/version.js");
const { version, files } = globalThis.korvanePage;
const CACHE = `korvane-scan-${version}`;

self.addEventListener("install", (event) => {
  event.waitUntil((async () => {
    const cache = await caches.open(CACHE);
    // Checked with the server rather than taken from the browser's HTTP cache unseen, so one version's files go
    // together; what the page just loaded costs only the check.
    await cache.addAll(files.map((f) => new Request(f, { cache: "no-cache" })));
    await self.skipWaiting();
  })());
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    // The version before this one stays for the pages still open with it; older ones go.
    const old = (await caches.keys()).filter((name) => name.startsWith("korvane-scan-") && name !== CACHE);
    for (const name of old.slice(0, -1)) await caches.delete(name);
    await self.clients.claim();
  })());
});

self.addEventListener("fetch", (event) => {
  const req = event.request;
  if (req.method !== "GET" || new URL(req.url).origin !== location.origin) return;
  const url = new URL(req.url);
  const page = new URL("./", location.href);
  if (!url.pathname.startsWith(page.pathname)) return;
  // The page itself, whatever its query or pairing fragment.
  const isPage = req.mode === "navigate" && (url.pathname === page.pathname || url.pathname === page.pathname + "index.html");
  const pinned = url.searchParams.get("v");
  event.respondWith((async () => {
    if (pinned && pinned !== version) {
      const hit = await caches.match(url.origin + url.pathname, { cacheName: `korvane-scan-${pinned}` });
      if (hit) return hit;
    }
    const cache = await caches.open(CACHE);
    return (await cache.match(isPage ? page.href : req, { ignoreSearch: isPage || !!pinned })) ?? fetch(req);
  })());
});
