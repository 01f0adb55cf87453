// Bounded memory: a 3 GiB archive (sparse here) listed and its members read keep the
// WebAssembly memory under 64 MiB, from a path and from a Blob of the file; what a member's read
// holds besides the member does not grow with it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { entry_record, little_endian_16, scratch, sentinel, sheaf } from './harness.mjs';

const gib3 = 3 * 2 ** 30;
const directory = 2 + 22 * 4;
const one_mib = Buffer.alloc(1 << 20);
for (let i = 0; i < one_mib.length; ++i) {
  one_mib[i] = (i * 7 + (i >> 8)) & 0xff;
}

// one.bin (1 MiB of a pattern), zeros.bin (64 MiB of zeros), then rest.bin to the end at 3 GiB.
function sparse_archive() {
  const file = path.join(scratch(), 'big.grp');
  const offsets = [directory, directory + one_mib.length, directory + one_mib.length + (64 << 20)];
  const head = Buffer.concat([little_endian_16(4), entry_record('one.bin', offsets[0]),
    entry_record('zeros.bin', offsets[1]), entry_record('rest.bin', offsets[2]),
    entry_record(sentinel, gib3)]);
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, head, 0, head.length, 0);
  fs.writeSync(fd, one_mib, 0, one_mib.length, directory);
  fs.ftruncateSync(fd, gib3);
  fs.closeSync(fd);
  return file;
}

const file = sparse_archive();
const sources = [['a path', () => file]];
if (fs.openAsBlob) {
  sources.push(['a Blob of the file', () => fs.openAsBlob(file)]);
}

for (const [row, source_of] of sources) {
  test(`a 3 GiB archive from ${row}`, async () => {
    const a = await sheaf.openArchive(await source_of());
    assert.deepEqual(a.members.map((m) => [m.name, m.size, m.present]), [
      ['one.bin', 1 << 20, 1 << 20], ['zeros.bin', 64 << 20, 64 << 20],
      ['rest.bin', gib3 - directory - (65 << 20), gib3 - directory - (65 << 20)]]);
    assert.equal(a.totals.fileSize, gib3);
    assert.ok(a.source.fetched <= directory + 65536, `${a.source.fetched} bytes fetched`);
    assert.deepEqual(Buffer.from(await a.read(a.members[0])), one_mib);
    assert.ok(await sheaf.memoryBytes() < 64 << 20, `${await sheaf.memoryBytes()} bytes`);
    // A member as large as the memory's bound passes through it a piece at a time.
    const zeros = await a.read(a.members[1]);
    assert.equal(zeros.length, 64 << 20);
    assert.ok(zeros.every((b) => b === 0));
    assert.ok(await sheaf.memoryBytes() < 64 << 20, `${await sheaf.memoryBytes()} bytes`);
    const findings = await a.check();
    assert.equal(findings.errors, 0);
    await a.close();
  });
}

test('what a writer holds goes with it, not into the memory that reads', async () => {
  const w = await sheaf.newArchive();
  w.add('big', new Uint8Array(80 << 20));
  const made = await w.finish();
  assert.equal(made.size, 2 + 44 + (80 << 20));
  const a = await sheaf.openArchive(made);
  assert.equal((await a.read(a.members[0], { start: (80 << 20) - 3 })).length, 3);
  assert.ok(await sheaf.memoryBytes() < 64 << 20, `${await sheaf.memoryBytes()} bytes`);
});
