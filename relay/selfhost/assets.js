// The relay's static pages on workerd alone, served as Cloudflare's static assets serve them for wrangler.jsonc's
// "assets" (html_handling auto-trailing-slash, no not-found page): the same statuses, content types and headers,
// public/_redirects and public/_headers applied, a folder's index.html at the folder's own path, and no folder listing.
// The pages' modules and .wasm depend on it: under the CSP's nosniff, a wrong content type stops them loading.
//
// `site` is made by config.mjs from public/ when the relay starts: { files: Map(path → {body, type, etag}),
// redirects: [{from, to, status}], headers: [{from, set: [[name, value]], unset: [name]}] }.

const browserCache = "public, max-age=0, must-revalidate";

// The pattern of a _redirects or _headers line as a regular expression: "*" matches anything (as :splat) and ":name"
// one path segment.
export function rulePattern(from) {
  const escaped = from.split("*").map((part) => part.replace(/[-/\\^$+?.()|[\]{}]/g, "\\$&")).join("(?<splat>.*)");
  return new RegExp("^" + escaped.replace(/:([A-Za-z]\w*)/g, "(?<$1>[^/]+)") + "$");
}

function fill(text, groups) {
  let out = text;
  for (const [name, value] of Object.entries(groups ?? {})) out = out.replaceAll(`:${name}`, value ?? "");
  return out;
}

function decodePath(pathname) {
  return pathname.split("/").map((part) => {
    try {
      return decodeURIComponent(part);
    } catch {
      return part;
    }
  }).join("/").replace(/\/+/g, "/");
}

const encodePath = (pathname) => pathname.split("/").map((part) => encodeURIComponent(part)).join("/");

export function makeSite(site) {
  const redirects = site.redirects.map((r) => ({ ...r, pattern: rulePattern(r.from) }));
  const headerRules = site.headers.map((h) => ({ ...h, pattern: rulePattern(h.from) }));
  const has = (path) => site.files.has(path);

  // What a path names: a file to serve, a redirect to its canonical path, or nothing. A redirect is made only where
  // its destination names the very same file and isn't a file of its own.
  function intent(path, redirecting = true) {
    const serve = (p) => ({ file: p });
    const redirect = (file, to) => {
      if (!redirecting || !has(file) || has(to)) return null;
      const there = intent(to, false);
      return there?.file === file ? { redirect: to } : null;
    };
    if (path.endsWith("/index")) {
      if (has(path)) return serve(path);
      const r = redirect(`${path}.html`, path.slice(0, -5)) ?? redirect(`${path.slice(0, -6)}.html`, path.slice(0, -6));
      if (r) return r;
    } else if (path.endsWith("/index.html")) {
      const r = redirect(path, path.slice(0, -10)) ?? redirect(`${path.slice(0, -11)}.html`, path.slice(0, -11));
      if (r) return r;
    } else if (path.endsWith("/")) {
      if (has(`${path}index.html`)) return serve(`${path}index.html`);
      const r = redirect(`${path.slice(0, -1)}.html`, path.slice(0, -1));
      if (r) return r;
    } else if (path.endsWith(".html")) {
      const r = redirect(path, path.slice(0, -5)) ?? redirect(`${path.slice(0, -5)}/index.html`, `${path.slice(0, -5)}/`);
      if (r) return r;
    }
    if (has(path)) return serve(path);
    if (has(`${path}.html`)) return serve(`${path}.html`);
    return redirect(`${path}/index.html`, `${path}/`);
  }

  function redirectRule(url) {
    for (const rule of redirects) {
      const m = rule.pattern.exec(url.pathname);
      if (m) return { status: rule.status, to: fill(rule.to, m.groups).trim() };
    }
    return null;
  }

  function withHeaders(url, response) {
    const set = new Set();
    for (const rule of headerRules) {
      const m = rule.pattern.exec(url.pathname);
      if (!m) continue;
      for (const name of rule.unset) response.headers.delete(name);
      for (const [name, value] of rule.set) {
        const v = fill(value, m.groups);
        if (set.has(name.toLowerCase())) response.headers.append(name, v);
        else {
          response.headers.set(name, v);
          set.add(name.toLowerCase());
        }
      }
    }
    return response;
  }

  const empty = (status, headers = {}) => new Response(null, { status, headers });

  // The response for `request`, or null where no asset answers (the Worker is asked then, as on Cloudflare).
  function answer(request) {
    const url = new URL(request.url);
    let pathname = url.pathname;
    const rule = redirectRule(url);
    let proxied = false;
    if (rule && rule.status === 200) {
      pathname = new URL(rule.to, url).pathname;
      proxied = true;
    } else if (rule) {
      const to = new URL(rule.to, url);
      const location = to.origin === url.origin
        ? `${to.pathname}${to.search || url.search}${to.hash}`
        : `${to.href.slice(0, to.href.length - (to.search.length + to.hash.length))}${to.search || url.search}${to.hash}`;
      const status = [301, 303, 307, 308].includes(rule.status) ? rule.status : 302;
      return empty(status, { Location: location });
    }
    const decoded = decodePath(pathname);
    const found = intent(decoded);
    if (!found) return proxied ? empty(404) : null;
    if (!["GET", "HEAD"].includes(request.method.toUpperCase())) return empty(405);
    const destination = found.redirect ?? decoded;
    const encoded = encodePath(destination);
    if (found.redirect || encoded !== pathname) return empty(307, { Location: encoded + url.search });
    const file = site.files.get(found.file);
    const headers = new Headers({ ETag: `"${file.etag}"`, "Content-Type": file.type });
    if (!request.headers.has("Authorization") && !request.headers.has("Range")) headers.set("Cache-Control", browserCache);
    // What Cloudflare's asset cache says of a file it serves.
    headers.set("CF-Cache-Status", "HIT");
    const match = request.headers.get("If-None-Match") || "";
    if (match === `"${file.etag}"` || match === `W/"${file.etag}"`) return new Response(null, { status: 304, headers });
    return new Response(request.method.toUpperCase() === "HEAD" ? null : file.body, { status: 200, headers });
  }

  return {
    // The asset's response with _headers applied, or null.
    serve(request) {
      const response = answer(request);
      return response && withHeaders(new URL(request.url), response);
    },
    // As the Worker's ASSETS binding answers: a miss is an empty 404.
    fetch(request) {
      return withHeaders(new URL(request.url), answer(request) ?? empty(404));
    },
  };
}
