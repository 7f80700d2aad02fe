// The documents check on small checkouts of its own: what it must let pass and what it must name, by file and line.
import assert from "node:assert/strict";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { checkDocs } from "./check-docs.mjs";

// A relay script that handles --port and --https itself and names --inspector-port only in a comment; a run script
// that hands the rest of its arguments on; a test script whose parts are in its code, and one that lists its parts
// (--list), whose code names a word that is not one of them.
const scripts = {
  "scripts/relay": `#!/usr/bin/env bash
# scripts/relay [--port N] [--https] (--inspector-port N keeps the debugger's port)
while [ $# -gt 0 ]; do
  case "$1" in
    --port) port=$2; shift 2 ;;
    --https) https=1; shift ;;  # --quiet is not handled
  esac
done
`,
  "scripts/run": `#!/usr/bin/env bash
# scripts/run [--local] [korvane options...]; --background starts Korvane without its control page
case "\${1:-}" in --local) shift ;; esac
exec korvane "$@"
`,
  "scripts/test": `#!/usr/bin/env bash
case "\${1:-}" in
  core|desktop) part=$1 ;;
esac
`,
  "scripts/suite": `#!/usr/bin/env bash
if [ "\${1:-}" = --list ]; then printf '%s\\n' unit e2e; exit 0; fi
echo "fuzz comes later"
`,
};

function checkout(files) {
  const root = mkdtempSync(join(tmpdir(), "check-docs-"));
  for (const [path, text] of Object.entries({ ...scripts, ...files })) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
    if (path.startsWith("scripts/")) chmodSync(join(root, path), 0o755);
  }
  return root;
}

const cases = [
  {
    name: "what exists passes, in code blocks, inline code and usage lines",
    docs: {
      "README.md": [
        "Run `scripts/run --local`, or `./scripts/relay --port=0`.",
        "```sh",
        "scripts/relay --port 0 --https     # --nothing here is an option: a comment",
        "scripts/run [--local] [korvane options...]",
        "(cd relay && scripts/relay --https) && other --flags",
        "scripts/test core; scripts/test PART; scripts/suite e2e",
        "```",
        "`relay/scripts/build-page.mjs --watch` is another folder's script. See [testing](docs/testing.md#parts).",
        "A span may run over a line: `scripts/relay",
        "--https`. Output is not a command:",
        "```text",
        "docs/x.md:3: scripts/test has no part",
        "```",
      ].join("\n"),
      "docs/testing.md": "## Parts\nBack to [the README](../README.md), or [a site](https://example.org/x.md).",
    },
    expected: [],
  },
  {
    name: "an option forwarded to the program counts when the script's usage comment names it",
    docs: { "README.md": "`scripts/run --background`" },
    expected: [],
  },
  {
    name: "a missing script, an option it lacks, one only in its comments, a part it doesn't know",
    docs: {
      "README.md": ["# Title", "", "Then scripts/deploy.", "```", "scripts/relay --prot 9 --inspector-port 0", "```"].join("\n"),
      "docs/testing.md": [
        "`scripts/test desk`",
        "`scripts/relay --quiet`",
        "`scripts/suite unit`, `scripts/suite fuzz`",
        "",
        "A span over a line break is named by its first line: `scripts/run",
        "--lokal`",
      ].join("\n"),
    },
    expected: [
      "README.md:3: scripts/deploy does not exist",
      "README.md:5: scripts/relay has no option --prot (not in its argument handling)",
      "README.md:5: scripts/relay has no option --inspector-port (not in its argument handling)",
      'docs/testing.md:1: scripts/test has no part "desk" (not in its code)',
      "docs/testing.md:2: scripts/relay has no option --quiet (not in its argument handling)",
      'docs/testing.md:3: scripts/suite has no part "fuzz" (not in its --list)',
      "docs/testing.md:5: scripts/run has no option --lokal (not in its argument handling)",
    ],
  },
  {
    name: "a relative link to a document or a heading that is not there",
    docs: {
      "README.md": ["# Korvane", "", "## The two `scripts/…` commands", "", "Layers: [architecture](docs/architecture.md)."].join("\n"),
      "docs/using.md": [
        "# Using it",
        "[relay](relay.md), [back](../README.md#the-two-scripts-commands), [here](#using-it), [limits](relay.md#limits-1)",
        "[gone](relay.md#deploying), [old](#setup)",
      ].join("\n"),
      "docs/relay.md": ["## Limits", "```sh", "# not a heading", "```", "## Limits", "## What it promises, exactly once"].join("\n"),
    },
    expected: [
      "README.md:5: link to docs/architecture.md: docs/architecture.md does not exist",
      "docs/using.md:3: link to relay.md#deploying: docs/relay.md has no heading #deploying",
      "docs/using.md:3: link to #setup: docs/using.md has no heading #setup",
    ],
  },
];

for (const c of cases) {
  test(c.name, () => {
    const root = checkout(c.docs);
    try {
      const found = checkDocs(root).map((p) => `${p.file}:${p.lineNo}: ${p.message}`);
      assert.deepEqual(found, c.expected);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
}
