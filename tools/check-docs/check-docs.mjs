#!/usr/bin/env node
// Checks that the README and docs/ send no one to what isn't there: every `scripts/NAME` they mention exists, every
// option they give it appears in that script's own code, every part they name (`scripts/test core`) is one the script
// knows, and every relative link leads to a file and heading. It reads the scripts as they are when it runs, so a
// renamed option, a part or a heading that moved fails here, naming the document and line, not on a newcomer's try.
//   node tools/check-docs/check-docs.mjs [ROOT]      (ROOT defaults to the checkout this file is in)
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// The documents a reader is sent to: the README and everything under docs/.
export function documents(root) {
  const found = [];
  if (existsSync(join(root, "README.md"))) found.push("README.md");
  const walk = (dir) => {
    for (const name of readdirSync(join(root, dir)).sort()) {
      const path = join(dir, name);
      if (statSync(join(root, path)).isDirectory()) walk(path);
      else if (name.endsWith(".md")) found.push(path);
    }
  };
  if (existsSync(join(root, "docs"))) walk("docs");
  return found;
}

// The text of a document as pieces to read, each with its line: code (a shell block's line or an inline code span,
// which may run over a line break) and prose. Only code is read for options, since prose around a command is not its
// arguments; a block marked as another language (```text for output) is read as prose.
export function pieces(text) {
  const out = [];
  const lines = text.split("\n");
  let block = [];
  let blockStart = 0;
  const flush = () => {
    if (!block.length) return;
    const joined = block.join("\n");
    const lineAt = (index) => blockStart + joined.slice(0, index).split("\n").length;
    let prose = "";
    let last = 0;
    for (const m of joined.matchAll(/(`+)((?:(?!\1)[^`]|`(?!\1))+?)\1/g)) {
      out.push({ lineNo: lineAt(m.index), code: true, text: m[2].replace(/\s*\n\s*/g, " ") });
      // The span's place keeps its line breaks, so the prose around it keeps its line numbers.
      prose += joined.slice(last, m.index) + m[0].replace(/[^\n]/g, " ");
      last = m.index + m[0].length;
    }
    prose += joined.slice(last);
    prose.split("\n").forEach((line, i) => out.push({ lineNo: blockStart + 1 + i, code: false, text: line }));
    block = [];
  };
  let fence = null;
  lines.forEach((line, i) => {
    const lineNo = i + 1;
    const marker = line.match(/^\s*(`{3,}|~{3,})\s*([\w-]*)/);
    if (fence) {
      if (marker && marker[1][0] === fence.mark[0] && marker[1].length >= fence.mark.length && !marker[2]) fence = null;
      else out.push({ lineNo, code: fence.shell, text: line });
      return;
    }
    if (marker) {
      flush();
      fence = { mark: marker[1], shell: /^(|sh|bash|shell|console|zsh)$/.test(marker[2]) };
      blockStart = lineNo;
      return;
    }
    // A blank line ends a paragraph, and with it any code span.
    if (!line.trim()) {
      flush();
      blockStart = lineNo;
      return;
    }
    if (!block.length) blockStart = lineNo - 1;
    block.push(line);
  });
  flush();
  return out;
}

// `scripts/NAME` (or `./scripts/NAME`), but not another folder's scripts/ such as relay/scripts/build-page.mjs.
const scriptMention = /(?<![\w./-])(?:\.\/)?scripts\/([A-Za-z0-9_][\w.-]*)/g;

// What follows a command in code, up to where the shell would end it: options, their values, part names.
export function argumentsAfter(text) {
  const args = [];
  let brackets = 0;
  for (const raw of text.trim().split(/\s+/)) {
    if (!raw) continue;
    if (brackets === 0 && (/^(;|&&|\|\||\||&|#)/.test(raw) || /^[<>]/.test(raw) || raw.startsWith("scripts/"))) break;
    let token = raw;
    const opens = (token.match(/\[/g) || []).length;
    const closes = (token.match(/\]/g) || []).length;
    token = token.replace(/[[\]]/g, "");
    const ends = brackets === 0 && /[);`]$/.test(token);
    token = token.replace(/[),;.`:]+$/, "");
    // Inside [ ] is a usage line: only the options there are real names, the rest are placeholders.
    args.push({ token, optional: brackets > 0 || opens > 0 });
    brackets = Math.max(0, brackets + opens - closes);
    if (ends) break;
  }
  return args;
}

// A script's code without its comments: an option named only in a comment is not handled.
function codeOf(source) {
  return source
    .split("\n")
    .filter((l) => !/^\s*(#|\/\/)/.test(l))
    .map((l) => l.replace(/\s#\s.*$/, ""))
    .join("\n");
}

function headerOf(source) {
  return source
    .split("\n")
    .filter((l) => /^\s*(#|\/\/)/.test(l))
    .join("\n");
}

// The anchors a Markdown page's headings get where it is read (GitHub's form): lower case, punctuation dropped, blanks
// as hyphens, a repeated heading numbered -1, -2.
export function headingAnchors(text) {
  const anchors = new Set();
  const seen = new Map();
  let fence = null;
  for (const line of text.split("\n")) {
    const marker = line.match(/^\s*(`{3,}|~{3,})/);
    if (marker) {
      if (!fence) fence = marker[1];
      else if (marker[1][0] === fence[0] && marker[1].length >= fence.length) fence = null;
      continue;
    }
    const heading = !fence && line.match(/^#{1,6}\s+(.*?)\s*#*\s*$/);
    if (!heading) continue;
    const base = heading[1]
      .toLowerCase()
      .replace(/[^\p{L}\p{N}\s_-]/gu, "")
      .replace(/\s/g, "-");
    const n = seen.get(base) ?? 0;
    seen.set(base, n + 1);
    anchors.add(n ? `${base}-${n}` : base);
  }
  return anchors;
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const mentions = (text, word) => new RegExp(`(^|[^\\w-])${escape(word)}($|[^\\w-])`, "m").test(text);

export function checkDocs(root) {
  const problems = [];
  const scripts = new Map();
  const script = (name) => {
    if (!scripts.has(name)) {
      const path = join(root, "scripts", name);
      let info = null;
      if (existsSync(path) && statSync(path).isFile()) {
        const source = readFileSync(path, "utf8");
        const code = codeOf(source);
        info = {
          path,
          code,
          header: headerOf(source),
          // A script that hands its arguments on ("$@", "${extra[@]}") takes what its usage comment names.
          forwards: /"\$@"|\[@\]\}"/.test(code),
          lists: mentions(code, "--list"),
          listed: null,
        };
      }
      scripts.set(name, info);
    }
    return scripts.get(name);
  };
  // A script that lists its parts is asked for them (its list is what it runs); another must name the word in code.
  const knowsPart = (name, info, part) => {
    if (!info.lists) return mentions(info.code, part);
    if (info.listed === null) {
      const run = spawnSync(info.path, ["--list"], { cwd: root, encoding: "utf8", timeout: 120_000 });
      info.listed = run.status === 0 ? `${run.stdout}\n${run.stderr}` : "";
      if (run.status !== 0) {
        const why = run.error ? run.error.message : `exit ${run.status ?? run.signal}: ${(run.stderr || "").trim().split("\n")[0]}`;
        problems.push({ file: `scripts/${name}`, lineNo: 0, message: `scripts/${name} --list failed (${why})` });
      }
    }
    return mentions(info.listed, part);
  };

  for (const file of documents(root)) {
    const text = readFileSync(join(root, file), "utf8");
    const report = (lineNo, message) => problems.push({ file, lineNo, message });
    for (const piece of pieces(text)) {
      for (const m of piece.text.matchAll(scriptMention)) {
        const name = m[1].replace(/[.]+$/, "");
        const info = script(name);
        if (!info) {
          report(piece.lineNo, `scripts/${name} does not exist`);
          continue;
        }
        if (!piece.code) continue;
        let afterOption = false;
        for (const { token, optional } of argumentsAfter(piece.text.slice(m.index + m[0].length))) {
          const option = token.match(/^(--?[A-Za-z][\w-]*)(=.*)?$/);
          if (option) {
            afterOption = true;
            const flag = option[1];
            if (mentions(info.code, flag) || (info.forwards && mentions(info.header, flag))) continue;
            report(piece.lineNo, `scripts/${name} has no option ${flag} (not in its argument handling)`);
          } else if (!afterOption && !optional && /^[a-z][a-z0-9_-]*$/.test(token)) {
            // A word right after the command is a part of it (`scripts/test core`); numbers, VALUES and <places> are not.
            if (!knowsPart(name, info, token))
              report(piece.lineNo, `scripts/${name} has no part "${token}" (not in its ${info.lists ? "--list" : "code"})`);
          }
        }
      }
      if (piece.code) continue;
      for (const m of piece.text.matchAll(/\]\(([^)\s]+)\)/g)) {
        const target = m[1];
        if (/^[a-z][a-z0-9+.-]*:/i.test(target)) continue;
        const [pathPart, anchor] = target.split("#");
        const path = pathPart ? resolve(root, dirname(file), decodeURIComponent(pathPart)) : join(root, file);
        if (!existsSync(path)) {
          report(piece.lineNo, `link to ${target}: ${relative(root, path)} does not exist`);
        } else if (anchor !== undefined && path.endsWith(".md") && !headingAnchors(readFileSync(path, "utf8")).has(anchor)) {
          report(piece.lineNo, `link to ${target}: ${relative(root, path)} has no heading #${anchor}`);
        }
      }
    }
  }
  return problems;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", ".."));
  const problems = checkDocs(root);
  for (const p of problems) console.error(`${p.file}:${p.lineNo}: ${p.message}`);
  if (problems.length) {
    console.error(`check-docs: ${problems.length} thing(s) that the README or docs/ name are not there;`);
    console.error("check-docs: change the document, or the script if it lost something it should have");
    process.exit(1);
  }
  console.log(`check-docs: ${documents(root).length} documents, every script, option, part and link they name exists`);
}
