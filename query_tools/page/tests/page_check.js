// Opens a page written by qel page in headless Chromium, offline, and reports
// what a person would see: node page_check.js PAGE.html [SEARCH [COLUMN]]
// Prints one JSON object: the title, the count line, the table's header and
// visible rows (as text), how many <img> elements exist, every request that
// is not the page itself, console errors, and the size of the downloaded
// archive. Exits 1 when the browser cannot be driven.
"use strict";
const path = require("path");
const url = require("url");
const modules = process.env.QEL_NODE_MODULES;
const { chromium } = require(path.join(modules, "playwright-core"));
// The suite's limit for a wait (kGenerousWait, watched_children.LIMIT): two
// slow cores may be running the whole suite at once.
const WAIT = 300000;

(async () => {
  const [page_path, search, column] = process.argv.slice(2);
  const browser = await chromium.launch({
    executablePath: process.env.QEL_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    // Root in CI needs no sandbox; a small /dev/shm in containers must not crash it.
    args: ["--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu"],
    timeout: WAIT,
  });
  const report = { requests: [], errors: [] };
  try {
    const context = await browser.newContext({ offline: true, acceptDownloads: true });
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    // Percent-encoded as the browser writes it, for a path with spaces or
    // letters outside ASCII.
    const self = url.pathToFileURL(path.resolve(page_path)).href;
    page.on("request", (r) => { if (r.url() !== self && !r.url().startsWith("blob:")) report.requests.push(r.url()); });
    page.on("console", (m) => { if (m.type() === "error") report.errors.push(m.text()); });
    page.on("pageerror", (e) => report.errors.push(String(e)));
    await page.goto(self);
    if (column !== undefined) await page.selectOption("#column", column);
    if (search !== undefined) await page.fill("#search", search);
    report.title = await page.title();
    report.count = await page.textContent("#count");
    report.header = await page.$$eval("#head th", (ths) => ths.map((t) => t.textContent));
    report.rows = await page.$$eval("#rows tr", (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    report.imgs = await page.$$eval("img", (i) => i.length);
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#download")]);
    const saved = path.join(path.dirname(path.resolve(page_path)), "downloaded.bin");
    await download.saveAs(saved);
    report.download_name = download.suggestedFilename();
    report.download_bytes = require("fs").statSync(saved).size;
  } finally {
    await browser.close();
  }
  console.log(JSON.stringify(report));
})().catch((e) => {
  console.error(String(e && e.stack || e));
  process.exit(1);
});
