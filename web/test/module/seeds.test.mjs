// The fuzzers' seeds, and variants of them cut and flipped at random (the same each run), never
// make the module throw anything but its own errors: an Error whose code is the library's
// status name. The seeds themselves list as the built sheaf lists them.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { listing, run_sheaf, scratch, sheaf } from './harness.mjs';

const corpus = path.join(path.dirname(fileURLToPath(import.meta.url)), '../../../fuzz/corpus');
const seeds = fs.readdirSync(corpus).sort();

function is_module_error(e) {
  return e instanceof Error && /^SHEAF_E[A-Z]+$/.test(e.code);
}

// Everything a page does with an archive; what it throws must be the module's.
async function use(bytes) {
  try {
    await sheaf.checkArchive(bytes);
    const a = await sheaf.openArchive(bytes);
    for (const m of a.members) {
      const got = await a.read(m);
      assert.equal(got.length, m.present);
    }
    await a.check();
    try {
      const w = await a.edit();
      w.add('added.bin', new Uint8Array(3));
      const again = await sheaf.openArchive(await w.finish());
      assert.equal(again.members.at(-1).name, 'added.bin');
    } catch (e) {
      assert.ok(is_module_error(e), e.stack);
    }
    await a.close();
  } catch (e) {
    assert.ok(is_module_error(e), e.stack);
  }
}

let state = 35;
function next(n) {
  state = (state * 1103515245 + 12345) % 2147483648;
  return state % n;
}

test('the seeds list as sheaf lists them', async () => {
  assert.ok(seeds.length > 0);
  for (const seed of seeds) {
    const bytes = fs.readFileSync(path.join(corpus, seed));
    const folder = scratch();
    fs.writeFileSync(path.join(folder, 'g.grp'), bytes);
    const listed = run_sheaf(folder, ['-tv', 'g.grp']);
    let a = null;
    try {
      a = await sheaf.openArchive(new Uint8Array(bytes));
    } catch (e) {
      assert.ok(is_module_error(e), `${seed}: ${e.stack}`);
      assert.equal(listed.output, '', seed);
      continue;
    }
    assert.equal(listing(a.members), listed.output, seed);
    await use(new Uint8Array(bytes));
  }
});

test('seeds cut and flipped never throw anything but the module\'s errors', async () => {
  for (const seed of seeds) {
    const bytes = fs.readFileSync(path.join(corpus, seed));
    for (let k = 0; k < 40; ++k) {
      const v = Buffer.from(bytes.subarray(0, bytes.length ? 1 + next(bytes.length) : 0));
      for (let f = next(4); f > 0 && v.length > 0; --f) {
        v[next(v.length)] ^= 1 << next(8);
      }
      await use(new Uint8Array(v));
    }
  }
});
