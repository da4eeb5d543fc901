// A real range client for the gateway tests: hyparquet reads a Parquet file
// over HTTP through asyncBufferFromUrl (a HEAD for the length, then Range
// requests for the footer and the column chunks).
// Usage: node range_read.mjs NODE_MODULES URL
// Prints: "statuses S1,S2,..." then one JSON line per row.
const [modules, url] = process.argv.slice(2)
const { asyncBufferFromUrl, parquetReadObjects, toJson } = await import(`${modules}/hyparquet/src/index.js`)

const statuses = []
const fetchCounting = async (input, init) => {
  const res = await globalThis.fetch(input, init)
  statuses.push(`${init?.method ?? 'GET'}:${res.status}`)
  return res
}
const file = await asyncBufferFromUrl({ url, fetch: fetchCounting })
const rows = await parquetReadObjects({ file })
console.log(`statuses ${statuses.join(',')}`)
for (const row of rows) console.log(JSON.stringify(toJson(row)))
