// DuckDB over the rows of bench_scan, beside the engine's filtered scans.
//
//   1. bench_scan writes its rows as Arrow IPC streams (one file per part):
//        PV_BENCH_ARROW_OUT=/tmp/scan-arrow build-bench/bench/scan/bench_scan \
//          --benchmark_filter='Equals|Less'
//   2. npm install (in this folder), then
//        node bench.mjs /tmp/scan-arrow [/tmp/scan.parquet]
//      turns the parts into one Parquet file with parquet-wasm's streaming
//      writer, then times in DuckDB, results materialised:
//        category = 7  -> id, vector  (1 %)
//        category < 50 -> id          (50 %)
//      and, for the bandwidth figure, the exact top-10 by L2 over every row.
//
// Settings (environment): DUCKDB_THREADS (default: the engine's compute
// threads, processors less two), PV_BENCH_ROW_GROUP_ROWS (default 10,000
// rows per row group, DuckDB's unit of parallel work), PV_BENCH_MIN_SECONDS
// (default 3: each query runs at least this long, and at least 3 times).
import { readdir, readFile, open, rm, stat } from "node:fs/promises";
import { cpus } from "node:os";
import path from "node:path";
import { Writable } from "node:stream";
import { performance } from "node:perf_hooks";

import { DuckDBInstance } from "@duckdb/node-api";
import * as parquet from "parquet-wasm";

const arrowDir = process.argv[2];
if (!arrowDir) {
  console.error("usage: node bench.mjs <arrow-dir> [parquet-file]");
  process.exit(2);
}
const parquetPath = process.argv[3] ?? path.join(arrowDir, "rows.parquet");
const threads = Number(process.env.DUCKDB_THREADS ?? Math.max(1, cpus().length - 2));
const rowGroupRows = Number(process.env.PV_BENCH_ROW_GROUP_ROWS ?? 10000);
const minSeconds = Number(process.env.PV_BENCH_MIN_SECONDS ?? 3);

// The parts in order, fed to the writer one batch at a time; a part is read
// only when the writer has taken every batch of the one before.
async function writeParquet() {
  const parts = (await readdir(arrowDir)).filter((n) => n.endsWith(".arrows")).sort();
  if (parts.length === 0) throw new Error(`no .arrows files in ${arrowDir}`);
  let partAt = 0;
  let pending = [];
  const batches = new ReadableStream(
    {
      async pull(controller) {
        while (pending.length === 0) {
          if (partAt === parts.length) {
            controller.close();
            return;
          }
          const bytes = await readFile(path.join(arrowDir, parts[partAt++]));
          const table = parquet.Table.fromIPCStream(new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length));
          pending = table.recordBatches();
          table.free();
        }
        controller.enqueue(pending.shift());
      },
    },
    { highWaterMark: 1 },
  );
  const props = new parquet.WriterPropertiesBuilder()
    .setMaxRowGroupSize(rowGroupRows)
    .setCompression(parquet.Compression.UNCOMPRESSED)
    .build();
  const bytes = await parquet.transformParquetStream(batches, props);
  await rm(parquetPath, { force: true });
  const handle = await open(parquetPath, "w");
  await bytes.pipeTo(Writable.toWeb(handle.createWriteStream()));
  return (await stat(parquetPath)).size;
}

async function time(conn, sql) {
  // One warm-up run brings the file into the page cache and DuckDB's
  // metadata cache; then at least 3 runs and minSeconds.
  let rows = (await conn.runAndReadAll(sql)).currentRowCount;
  const times = [];
  const start = performance.now();
  while (times.length < 3 || performance.now() - start < minSeconds * 1000) {
    const t0 = performance.now();
    const reader = await conn.runAndReadAll(sql);
    times.push(performance.now() - t0);
    rows = reader.currentRowCount;
  }
  times.sort((a, b) => a - b);
  return { rows, median: times[Math.floor(times.length / 2)], min: times[0], runs: times.length };
}

const t0 = performance.now();
const size = await writeParquet();
console.log(
  `parquet: ${parquetPath}, ${(size / 1e9).toFixed(2)} GB, ${rowGroupRows} rows per row group, ` +
    `written in ${((performance.now() - t0) / 1000).toFixed(1)} s`,
);

const instance = await DuckDBInstance.create(":memory:", { threads: String(threads) });
const conn = await instance.connect();
const file = `'${parquetPath.replaceAll("'", "''")}'`;
const total = (await conn.runAndReadAll(`SELECT count(*) FROM read_parquet(${file})`)).getRows()[0][0];
const query = `[${new Array(768).fill("0.25").join(", ")}]::FLOAT[]`;
const cases = [
  ["category = 7 -> id, vector (1 %)", `SELECT id, vector FROM read_parquet(${file}) WHERE category = 7`],
  ["category < 50 -> id (50 %)", `SELECT id FROM read_parquet(${file}) WHERE category < 50`],
  [
    "top-10 L2 -> id",
    `SELECT id FROM read_parquet(${file}) ORDER BY list_distance(vector, ${query}) LIMIT 10`,
  ],
];
console.log(`duckdb: ${total} rows, ${threads} threads; load ${(await readFile("/proc/loadavg", "utf8")).trim()}`);
for (const [name, sql] of cases) {
  const r = await time(conn, sql);
  const gbs = name.startsWith("top-10") ? `, ${((Number(total) * 768 * 4) / 1e9 / (r.median / 1000)).toFixed(2)} GB/s` : "";
  console.log(
    `${name}: ${r.rows} rows, median ${r.median.toFixed(2)} ms, min ${r.min.toFixed(2)} ms over ${r.runs} runs${gbs}`,
  );
}
conn.closeSync();
instance.closeSync();
