// The web application's page in headless Chromium (playwright-core), as a
// user meets it: qel_desktop started with an access key on 127.0.0.1, the
// tests' range server serving containers for the remote pane. Uploads by
// chooser and by drop, the page export, the key kept across a reload, both
// query panes with their proof lines checked against awk's count of the
// rows in range, and a cell holding markup shown as text. Keeps a screenshot
// of each tab in QEL_ARTEFACT_DIR. Ends with status 0 when every check
// holds, 1 with the failed check on standard error otherwise.
"use strict";
const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const bin = process.env.QEL_BIN_DIR;
const source = process.env.QEL_SOURCE_DIR;
const artefacts = process.env.QEL_ARTEFACT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), "qel-page-shots-"));
const { chromium } = require(path.join(process.env.QEL_NODE_MODULES, "playwright-core"));
// The suite's limit for a wait (kGenerousWait, watched_children.LIMIT): two
// slow cores may be running the whole suite at once.
const WAIT = 300000;
const KEY = "s3cret-Key";

const children = [];
const running = (c) => c.exitCode === null && c.signalCode === null;
process.on("exit", () => { for (const c of children) if (running(c)) c.kill("SIGTERM"); });

// A child whose first output line is awaited; given up on, saying how the
// child ended and what it wrote to standard error, when it ends first or
// stays silent for WAIT.
function start(cmd, args, env) {
  const child = spawn(cmd, args, { env: Object.assign({}, process.env, env), stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let err = "";
  child.stderr.on("data", (d) => { err += d; });
  return new Promise((resolve, reject) => {
    let text = "";
    const silent = setTimeout(() => reject(new Error(`${cmd} printed no line in ${WAIT / 1000} s; its standard ` +
                                                     `error: ${err}`)), WAIT);
    child.stdout.on("data", (d) => {
      text += d;
      const nl = text.indexOf("\n");
      if (nl >= 0) {
        clearTimeout(silent);
        resolve(text.slice(0, nl));
      }
    });
    child.on("error", (e) => {
      clearTimeout(silent);
      reject(new Error(`${cmd} could not be started: ${e.message}`));
    });
    // "close" comes once its output and standard error are read to their end.
    child.on("close", (code, signal) => {
      clearTimeout(silent);
      reject(new Error(`${cmd} ended early with ${code === null ? "signal " + signal : "status " + code}; its ` +
                       `standard error: ${err}`));
    });
  });
}

// Rows of `file` (header skipped) whose third field lies in [lo, hi], by awk.
function awkRows(file, lo, hi) {
  const out = execFileSync("awk", ["-F,", `NR > 1 && $3 >= ${lo} && $3 <= ${hi}`, file], { encoding: "utf8" });
  return out.split("\n").filter((l) => l !== "");
}

// The servers are stopped and the work folder removed on every way out, a
// failed start included.
async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qel-desktop-page-"));
  try {
    await check(work);
  } finally {
    for (const c of children) if (running(c)) c.kill("SIGTERM");
    fs.rmSync(work, { recursive: true, force: true });
  }
}

async function check(work) {
  const tmp = path.join(work, "tmp"), out = path.join(work, "out"), served = path.join(work, "served");
  for (const d of [tmp, served]) fs.mkdirSync(d);
  fs.mkdirSync(artefacts, { recursive: true });

  const rows = ["id,name,price"];
  for (let i = 0; i < 3000; i++) rows.push(`${i},n${i % 13},${(i * 7) % 1000}`);
  const sCsv = path.join(work, "s.csv");
  fs.writeFileSync(sCsv, rows.join("\n") + "\n");
  const markup = "<img src=x onerror=window.__x=1>";
  const xCsv = "id,note\n1,plain\n2," + markup + "\n";
  fs.writeFileSync(path.join(served, "plain.bin"), "no container here\n");

  const line = await start(path.join(bin, "qel_desktop"), ["--port", "0", "--no-browser", "--key", KEY, "--outdir", out],
                           { TMPDIR: tmp });
  const base = line.split("  (auth=")[0].replace("QEL Desktop at ", "");
  const rangePort = (await start("python3", [path.join(source, "tests/support/http_test_server.py"), served])).trim();
  const rangeUrl = (name) => `http://127.0.0.1:${rangePort}/${name}`;

  const browser = await chromium.launch({
    executablePath: process.env.QEL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--disable-background-networking"],
    timeout: WAIT,
  });
  try {
    const context = await browser.newContext();  // a fresh profile: nothing stored yet
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    const calls = [];
    const errors = [];
    page.on("request", (r) => {
      const u = new URL(r.url());
      if (u.pathname.startsWith("/api/")) calls.push({ method: r.method(), path: u.pathname, search: u.search,
                                                     key: r.headers()["x-qel-key"], body: r.postData() });
    });
    page.on("pageerror", (e) => errors.push(String(e)));
    const callsTo = (p) => calls.filter((c) => c.path === p);
    const text = (sel) => page.textContent(sel);
    // Empties an area, runs `action`, and waits until the area shows something
    // other than a progress line.
    const refill = async (sel, action) => {
      await page.$eval(sel, (e) => e.replaceChildren());
      await action();
      await page.waitForFunction((s) => {
        const t = document.querySelector(s).textContent;
        return t !== "" && !t.endsWith("\u2026");
      }, sel);
    };
    const shot = (name) => page.screenshot({ path: path.join(artefacts, name + ".png"), fullPage: true });

    await page.goto(base + "/");
    await page.waitForFunction(() => document.getElementById("mode").textContent === "key");
    assert.equal(await page.title(), "QEL Desktop");
    assert.equal(await page.inputValue("#key"), "");
    assert.equal(await page.getAttribute("#key", "placeholder"), "dev mode");
    assert.equal(callsTo("/api/mode")[0].key, undefined);

    // Without the key an API call is refused, and the page says so.
    await page.click("text=Query local");
    await page.fill("#local-source", path.join(work, "any.qel"));
    await refill("#local-schema", () => page.click("#local-open"));
    assert.equal(await text("#local-schema"), "missing or invalid QEL key");
    assert.equal(await page.getAttribute("#local-schema > div", "class"), "err");
    assert.equal(callsTo("/api/schema")[0].key, "");
    assert.ok(await page.isHidden("#local-query"));

    // The key typed in is kept by the page across a reload.
    await page.fill("#key", KEY);
    await page.reload();
    await page.waitForFunction(() => document.getElementById("mode").textContent === "key");
    assert.equal(await page.inputValue("#key"), KEY);

    // ---- Compress tab (selected again after the reload).
    assert.ok(await page.isVisible("#compress"));
    // Chooser upload with the page export ticked: the file goes up twice.
    await page.check("#velt");
    const before = calls.length;
    await page.setInputFiles("#file", sCsv);
    await page.waitForFunction(() => /velt database|velt-db/.test(document.getElementById("compress-out").textContent));
    const compressed = await text("#compress-out");
    const sQel = path.join(out, "s.csv.qel");
    const size = fs.statSync(sCsv).size.toLocaleString("en-US");
    assert.ok(compressed.startsWith(`\u2713 verified lossless \u2014 ${size} \u2192 ${fs.statSync(sQel).size.toLocaleString("en-US")} B (`),
              compressed);
    assert.ok(compressed.includes("x, codec qcolumnar, queryable)" + sQel), compressed);
    const velt = path.join(out, "s.csv.velt.html");
    assert.ok(compressed.includes(`\u2713 velt database \u2014 ${fs.statSync(velt).size.toLocaleString("en-US")} B self-contained (archive `),
              compressed);
    assert.ok(compressed.endsWith(velt + "open it in any browser; nothing is uploaded"), compressed);
    const sent = calls.slice(before);
    assert.deepEqual(sent.map((c) => c.path), ["/api/compress", "/api/page"]);
    assert.ok(sent.every((c) => c.key === KEY));
    await shot("compress");

    // Drop upload with the box unticked: one upload, no page export.
    await page.uncheck("#velt");
    const dropped = calls.length;
    const transfer = await page.evaluateHandle((body) => {
      const dt = new DataTransfer();
      dt.items.add(new File([body], "x.csv", { type: "text/csv" }));
      return dt;
    }, xCsv);
    await refill("#compress-out", () => page.dispatchEvent("#drop", "drop", { dataTransfer: transfer }));
    assert.ok((await text("#compress-out")).endsWith(path.join(out, "x.csv.qel")));
    assert.deepEqual(calls.slice(dropped).map((c) => c.path), ["/api/compress"]);

    // ---- Query local tab.
    await page.click("text=Query local");
    assert.ok(await page.isHidden("#compress"));
    assert.ok(await page.isHidden("#local-query"));
    await page.fill("#local-source", sQel);
    await refill("#local-schema", () => page.click("#local-open"));
    const schema = await text("#local-schema");
    assert.equal(JSON.parse(schema).kind, "qcolumnar");
    assert.ok(await page.isVisible("#local-query"));

    const localQuery = async (col, min, max) => {
      await page.fill("#local-col", col);
      await page.fill("#local-min", min);
      await page.fill("#local-max", max);
      await refill("#local-out", () => page.click("#local-run"));
      return {
        proof: await text("#local-out > div"),
        cells: await page.$$eval("#local-out tr", (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent))),
      };
    };
    // More than 50 matches: the proof counts them all, the table shows 50.
    const many = await localQuery("price", "100", "199");
    const inRange = awkRows(sCsv, 100, 199).length;
    assert.ok(many.proof.startsWith(`\u2713 matched ${inRange}; skipped 0/1 row-groups; read `), many.proof);
    assert.match(many.proof, /; read [\d,]+ of [\d,]+ block bytes$/);
    assert.equal(many.cells.length, 50);
    assert.equal(callsTo("/api/query").at(-1).body,
                 JSON.stringify({ where: { price: [100, 199] }, limit: 200, path: sQel }));
    // At most 50 matches: the table holds exactly awk's rows.
    const few = await localQuery("2", " 100 ", "110");
    const expected = awkRows(sCsv, 100, 110);
    assert.ok(few.proof.startsWith(`\u2713 matched ${expected.length};`), few.proof);
    assert.deepEqual(few.cells.map((c) => c.join(",")).sort(), expected.sort());
    await shot("query-local");
    // An empty bound is an open end.
    const open = await localQuery("2", "", "1");
    assert.ok(open.proof.startsWith(`\u2713 matched ${awkRows(sCsv, 0, 1).length};`), open.proof);
    assert.equal(JSON.parse(callsTo("/api/query").at(-1).body).where["2"][0], null);
    // A failed query shows the error; so does a failed open, and the query row stays.
    await localQuery("nosuch", "1", "2");
    assert.match(await text("#local-out"), /^KeyError: unknown column\/field 'nosuch'/);
    await page.fill("#local-source", path.join(work, "no-such.qel"));
    await refill("#local-schema", () => page.click("#local-open"));
    assert.equal(await text("#local-schema"), path.join(work, "no-such.qel"));
    assert.ok(await page.isVisible("#local-query"));

    // A cell holding markup is shown as text and never runs.
    await page.fill("#local-source", path.join(out, "x.csv.qel"));
    await refill("#local-schema", () => page.click("#local-open"));
    const marked = await localQuery("0", "2", "2");
    assert.deepEqual(marked.cells, [["2", markup]]);
    assert.equal(await page.evaluate(() => typeof window.__x), "undefined");
    assert.equal(await page.$$eval("img", (imgs) => imgs.length), 0);

    // ---- Query remote tab.
    fs.copyFileSync(sQel, path.join(served, "s.qel"));
    await page.click("text=Query remote");
    assert.ok(await page.isHidden("#local"));
    await page.fill("#remote-source", rangeUrl("plain.bin"));
    await refill("#remote-schema", () => page.click("#remote-open"));
    assert.equal(await text("#remote-schema"), `QELError: ${rangeUrl("plain.bin")}: not an QEL file`);
    assert.ok(await page.isHidden("#remote-query"));
    await page.fill("#remote-source", rangeUrl("s.qel"));
    await refill("#remote-schema", () => page.click("#remote-open"));
    assert.match(await text("#remote-schema"), /^\{"rows":3001,.*\} \u2014 header fetched: \d+ B$/);
    assert.ok(await page.isVisible("#remote-query"));
    await page.fill("#remote-col", "2");
    await page.fill("#remote-min", "990");
    await page.fill("#remote-max", "");
    await refill("#remote-out", () => page.click("#remote-run"));
    const remoteProof = await text("#remote-out > div");
    const remoteRows = awkRows(sCsv, 990, 1e9);
    assert.match(remoteProof, new RegExp(`^\u2713 matched ${remoteRows.length}; skipped 0/1 row-groups; fetched [\\d,]+ B of ` +
                                         `${fs.statSync(sQel).size.toLocaleString("en-US")} B over \\d+ range-GETs$`));
    const remoteCells = await page.$$eval("#remote-out tr", (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
    assert.deepEqual(remoteCells.map((c) => c.join(",")).sort(), remoteRows.sort());
    assert.equal(callsTo("/api/query").at(-1).body,
                 JSON.stringify({ where: { 2: [990, null] }, limit: 200, url: rangeUrl("s.qel") }));
    await shot("query-remote");

    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (e) => {
  console.error(String((e && e.stack) || e));
  process.exit(1);
});
