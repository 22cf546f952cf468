// Interoperability of our IPC files with an independent implementation
// (the npm apache-arrow package): it reads the files our tool writes, checks
// their values, writes them back (plain, ZSTD-compressed and as a stream),
// and our tool checks those.
//
//   node ipc_interop.mjs NODE_MODULES_DIR TOOL WORK_DIR
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const [modulesDir, tool, workDir] = process.argv.slice(2);
const require = createRequire(path.join(modulesDir, 'noop.js'));
const arrow = require('apache-arrow');
const fzstd = require('fzstd');
const { ZstdCodec } = require('zstd-codec');

const simple = await new Promise((resolve) => ZstdCodec.run((zstd) => resolve(new zstd.Simple())));
arrow.compressionRegistry.set(arrow.CompressionType.ZSTD, {
  encode: (data) => simple.compress(data, 3),
  // A fresh, 8-byte aligned copy: the typed views of the reader need it.
  decode: (data) => new Uint8Array(fzstd.decompress(data)),
});

let failures = 0;
function check(cond, what) {
  if (!cond) {
    console.error('FAIL: ' + what);
    failures++;
  }
}

mkdirSync(workDir, { recursive: true });
execFileSync(tool, ['write', workDir], { stdio: 'inherit' });

const kRows = 8;
const colors = ['red', 'green', 'blue'];
function verify(table, name) {
  check(table.numRows === kRows, `${name}: ${table.numRows} rows`);
  check(table.schema.metadata.get('origin') === 'parlevox', `${name}: schema metadata`);
  const f0 = table.schema.fields[0];
  check(f0.metadata.get('k') === 'v', `${name}: field metadata`);
  check(table.schema.fields[1].nullable === false, `${name}: nullability of i64`);
  const col = (n) => table.getChild(n);
  for (let r = 0; r < kRows; r++) {
    const at = `${name} row ${r}`;
    check(col('i32').get(r) === (r % 3 === 0 ? null : r * 10 - 5), `${at} i32 = ${col('i32').get(r)}`);
    check(col('i64').get(r) === BigInt(r) * 1000000000000n, `${at} i64`);
    check(col('f64').get(r) === r + 0.5, `${at} f64`);
    check(col('b').get(r) === (r % 4 === 1 ? null : r % 2 === 0), `${at} b`);
    check(col('s').get(r) === (r % 5 === 2 ? null : `s${r}é`), `${at} s = ${col('s').get(r)}`);
    const bin = col('bin').get(r);
    check(bin.length === 2 && bin[0] === r && bin[1] === r + 1, `${at} bin`);
    check(Number(col('ts').get(r)) === 1700000000000 + r * 1000, `${at} ts = ${col('ts').get(r)}`);
    const lst = col('lst').get(r);
    if (r === 4) check(lst === null, `${at} lst null`);
    else check(lst.length === r % 3 && (lst.length === 0 || lst.get(0) === r), `${at} lst`);
    const fsl = col('fsl').get(r);
    check(fsl.get(0) === r && fsl.get(1) === -r, `${at} fsl`);
    const st = col('st').get(r);
    check(st.a === r && st.b === `b${r}`, `${at} st`);
    check(col('dict').get(r) === (r === 6 ? null : colors[r % 3]), `${at} dict = ${col('dict').get(r)}`);
  }
  check(String(col('ts').type) === 'Timestamp<MILLISECOND, UTC>', `${name}: ts type ${col('ts').type}`);
  check(col('dec').type.precision === 10 && col('dec').type.scale === 2, `${name}: decimal type`);
  check(col('dict').type.indices.bitWidth === 32, `${name}: dictionary key width`);
  check(col('d32').type.unit === arrow.DateUnit.DAY, `${name}: date unit`);
}

for (const name of ['cpp_plain.arrow', 'cpp_zstd.arrow', 'cpp_stream.arrows']) {
  verify(arrow.tableFromIPC(readFileSync(path.join(workDir, name))), name);
}
const rowids = arrow.tableFromIPC(readFileSync(path.join(workDir, 'cpp_rowids.arrow')));
check(rowids.schema.fields.length === 1 && rowids.schema.fields[0].name === 'row_id', 'row ids: schema');
check(rowids.schema.fields[0].nullable === false, 'row ids: not nullable');
check(String(rowids.schema.fields[0].type) === 'Uint32', `row ids: type ${rowids.schema.fields[0].type}`);
check(JSON.stringify(Array.from(rowids.getChild('row_id').toArray())) === '[3,1,4,1,5]', 'row ids: values');

// Write back what we read, in three forms.
const table = arrow.tableFromIPC(readFileSync(path.join(workDir, 'cpp_plain.arrow')));
writeFileSync(path.join(workDir, 'js_plain.arrow'), arrow.RecordBatchFileWriter.writeAll(table).toUint8Array(true));
writeFileSync(
  path.join(workDir, 'js_zstd.arrow'),
  arrow.RecordBatchFileWriter.writeAll(table, { compressionType: arrow.CompressionType.ZSTD }).toUint8Array(true),
);
writeFileSync(path.join(workDir, 'js_stream.arrows'), arrow.RecordBatchStreamWriter.writeAll(table).toUint8Array(true));
try {
  execFileSync(tool, ['check', workDir], { stdio: 'inherit' });
} catch (e) {
  console.error('FAIL: our reader rejected or misread the files written by apache-arrow');
  failures++;
}

if (failures) {
  console.error(`${failures} interoperability check(s) failed`);
  process.exit(1);
}
console.log('IPC interoperability: all checks passed');
