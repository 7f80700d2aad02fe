#!/usr/bin/env node
// Checks that the README and docs/ tell no one to run what isn't there: every `scripts/NAME` they mention exists, every
// option they give it appears in that script's own code, every part they name (`scripts/test core`) is one the script
// knows, and every relative link leads to a file. It reads the scripts as they are when it runs, so a renamed option
// or a part that moved fails here, naming the document and line, rather than on a newcomer's first try.
//   node tools/check-docs/check-docs.mjs [ROOT]      (ROOT defaults to the checkout this file is in)
import { execFileSync } from "node:child_process";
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

// The text of a document as pieces to read, each with its line: code (a fenced block's line or an inline code span)
// and prose. Only code is read for options, since prose around a command is not its arguments.
export function pieces(text) {
  const out = [];
  let fence = null;
  text.split("\n").forEach((line, i) => {
    const lineNo = i + 1;
    const opening = line.match(/^\s*(`{3,}|~{3,})/);
    if (fence) {
      if (opening && opening[1][0] === fence[0] && opening[1].length >= fence.length) fence = null;
      else out.push({ lineNo, code: true, text: line });
      return;
    }
    if (opening) {
      fence = opening[1];
      return;
    }
    let prose = "";
    let last = 0;
    for (const m of line.matchAll(/(`+)(.+?)\1/g)) {
      prose += line.slice(last, m.index) + " ";
      out.push({ lineNo, code: true, text: m[2] });
      last = m.index + m[0].length;
    }
    out.push({ lineNo, code: false, text: prose + line.slice(last) });
  });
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
  const knowsPart = (name, info, part) => {
    if (mentions(info.code, part)) return true;
    if (!info.lists) return false;
    if (info.listed === null) {
      try {
        info.listed = execFileSync(info.path, ["--list"], { cwd: root, encoding: "utf8", timeout: 120_000 });
      } catch (e) {
        info.listed = "";
        problems.push({ file: `scripts/${name}`, lineNo: 0, message: `scripts/${name} --list failed: ${e.message.split("\n")[0]}` });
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
              report(piece.lineNo, `scripts/${name} has no part "${token}" (not in its code${info.lists ? " nor its --list" : ""})`);
          }
        }
      }
      if (piece.code) continue;
      for (const m of piece.text.matchAll(/\]\(([^)\s]+)\)/g)) {
        const target = m[1];
        if (/^[a-z][a-z0-9+.-]*:/i.test(target) || target.startsWith("#")) continue;
        const path = decodeURIComponent(target.split("#")[0]);
        if (!existsSync(resolve(root, dirname(file), path)))
          report(piece.lineNo, `link to ${target}: ${relative(root, resolve(root, dirname(file), path))} does not exist`);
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
    console.error(`check-docs: ${problems.length} thing(s) the README or docs/ name that the scripts don't have;`);
    console.error("check-docs: change the document, or the script if it lost something it should have");
    process.exit(1);
  }
  console.log(`check-docs: ${documents(root).length} documents, every script, option, part and link they name exists`);
}
