// qel_mcp driven by the MCP TypeScript SDK's own client (Client +
// StdioClientTransport), started from a working folder other than the
// installation root: the tool list, a compression that round-trips, the
// integrity check and the missing-path texts. Ends with status 0 when every
// check holds, 1 with the failed check on standard error otherwise.
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { createRequire } = require("node:module");

const modules = process.env.QEL_NODE_MODULES;
const bin = process.env.QEL_BIN_DIR;
const sdk = createRequire(path.join(modules, "index.js"));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = sdk("@modelcontextprotocol/sdk/client/stdio.js");
const { CallToolResultSchema } = sdk("@modelcontextprotocol/sdk/types.js");
// The suite's limit for a wait (kGenerousWait, watched_children.LIMIT), for
// each request in place of the SDK's 60 s: two slow cores may be running the
// whole suite at once.
const WAIT = { timeout: 300000 };

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "qel-mcp-sdk-"));
  try {
    const data = Array.from({ length: 2000 }, (_, i) => `${i},${(i * 7) % 1000},k${i % 11}\n`).join("");
    fs.writeFileSync(path.join(work, "x.csv"), data);
    // Its standard error is kept, to say why when the server fails.
    const transport = new StdioClientTransport({
      command: path.join(bin, "mcp_server", "qel_mcp"), args: [], cwd: work, stderr: "pipe",
    });
    let serverErr = "";
    transport.stderr.on("data", (d) => { serverErr += d; });
    const client = new Client({ name: "qel-test", version: "1.0.0" });
    try {
      await client.connect(transport, WAIT);

      const { tools } = await client.listTools(undefined, WAIT);
      assert.deepEqual(tools.map((t) => t.name), ["qel_compress", "qel_info", "qel_query", "qel_verify_integrity"]);
      assert.ok(tools[0].description.startsWith("Compress a file to QEL (verified lossless)."));
      assert.ok(tools[3].description.includes("\n    and confirm the data is byte-for-byte unchanged."));
      const props = tools[0].inputSchema.properties;
      assert.equal(props.output_path.default, "");
      assert.equal(props.domain.default, "auto");
      assert.equal(props.queryable.default, false);

      const text = async (name, args) => {
        const result = await client.callTool({ name, arguments: args }, CallToolResultSchema, WAIT);
        assert.equal(result.isError, false, JSON.stringify(result));
        return result.content[0].text;
      };
      const out = path.join(work, "x.qel");
      const compressed = await text("qel_compress", { input_path: "x.csv" });
      const size = fs.statSync(out).size;
      // Result texts echo the paths as the caller gave them; relative ones
      // resolve against the server's working folder.
      assert.ok(compressed.endsWith(`\noutput: x.qel (${size.toLocaleString("en-US")} bytes)`), compressed);
      execFileSync(path.join(bin, "qel"), ["decompress", out, path.join(work, "back.csv")], { stdio: "ignore" });
      assert.equal(fs.readFileSync(path.join(work, "back.csv"), "utf8"), data);
      assert.ok((await text("qel_verify_integrity", { qel_path: "x.qel" })).includes("integrity OK"));

      fs.mkdirSync(path.join(work, "sub"));
      fs.mkdirSync(path.join(work, "out"));
      fs.copyFileSync(path.join(work, "x.csv"), path.join(work, "sub", "y.csv"));
      const cases = [
        [{ input_path: "sub/y.csv" }, "sub/y.qel"],
        [{ input_path: "./sub/y.csv", output_path: "sub/../out/z.qel" }, "sub/../out/z.qel"],
        [{ input_path: path.join(work, "sub", "y.csv"), output_path: "out/w.qel" }, "out/w.qel"],
      ];
      for (const [args, shown] of cases) {
        const result = await text("qel_compress", args);
        const written = path.join(work, shown);
        assert.ok(result.endsWith(`\noutput: ${shown} (${fs.statSync(written).size.toLocaleString("en-US")} bytes)`),
          result);
      }
      assert.ok((await text("qel_info", { qel_path: "out/z.qel" })).toLowerCase().includes("codec"));

      for (const missing of ["gone.csv", "sub/gone.csv", "../gone.csv", path.join(work, "gone.csv")])
        assert.equal(await text("qel_compress", { input_path: missing }), `error: input not found: ${missing}`);
      for (const missing of ["gone.qel", "sub/../gone.qel", "sub"]) {
        for (const name of ["qel_info", "qel_verify_integrity"])
          assert.equal(await text(name, { qel_path: missing }), `error: file not found: ${missing}`);
        assert.equal(await text("qel_query", { qel_path: missing, sql: "SELECT c0" }),
          `error: file not found: ${missing}`);
      }

      await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }, CallToolResultSchema, WAIT));
    } catch (e) {
      if (serverErr) process.stderr.write(`qel_mcp's standard error:\n${serverErr}\n`);
      throw e;
    } finally {
      await transport.close();  // ends the server also when the connection never came about
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(() => process.exit(0), (e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
