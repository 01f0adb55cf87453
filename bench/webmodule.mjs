// The JavaScript module in Node: open and list of 65,534 members from a Blob, and reading all
// members of 8 x 128 MiB from a Blob of a file against Blob.slice().arrayBuffer() of the same
// ranges alone; rounds alternate, medians of wall seconds and of the ratios round by round.
// Then what the URL route fetches from a server on 127.0.0.1 that counts the bytes it serves.
// Usage: node bench/webmodule.mjs WEB_FOLDER [ROUNDS]   (WEB_FOLDER: build/wasm/web)
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const [web_folder, rounds_text = '5'] = process.argv.slice(2);
const rounds = Number(rounds_text);
const sheaf = await import(path.resolve(web_folder, 'sheaf.mjs'));
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'sheaf-bench-'));
process.on('exit', () => fs.rmSync(folder, { recursive: true, force: true }));

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
}

async function seconds(f) {
  const t = performance.now();
  await f();
  return (performance.now() - t) / 1000;
}

// 65,534 members of 64 bytes, written by the module's writer.
const w = await sheaf.newArchive();
const small = new Uint8Array(64);
for (let i = 0; i < 65534; ++i) {
  w.add(`m${i}`, small);
}
const many = await w.finish();

// 8 x 128 MiB of bytes that do not repeat in a page, in a file read through a Blob of it.
const big_file = path.join(folder, 'big.grp');
{
  const piece = Buffer.alloc(128 << 20);
  for (let i = 0; i < piece.length; i += 4) {
    piece.writeUInt32LE((i * 2654435761) >>> 0, i);
  }
  const v = await sheaf.newArchive();
  for (let i = 0; i < 8; ++i) {
    v.add(`big${i}`, new Blob([piece]));
  }
  const made = await v.finish();
  const out = fs.createWriteStream(big_file);
  for await (const chunk of made.stream()) {
    out.write(chunk);
  }
  await new Promise((resolve) => out.end(resolve));
}
const big = await fs.openAsBlob(big_file);
const big_archive = await sheaf.openArchive(big);

const rows = [
  ['open and list 65,534 members (Blob in memory)', async () => {
    const a = await sheaf.openArchive(many);
    if (a.members.length !== 65534) {
      throw new Error('members');
    }
    await a.close();
  }, null],
  ['read of 8 x 128 MiB (Blob of a file) vs Blob.slice().arrayBuffer() of the same ranges',
    async () => {
      for (const m of big_archive.members) {
        await big_archive.read(m);
      }
    },
    async () => {
      for (const m of big_archive.members) {
        await big.slice(m.offset, m.offset + m.size).arrayBuffer();
      }
    }],
];

for (const [name, mine, peer] of rows) {
  const times = [];
  const peers = [];
  const ratios = [];
  for (let r = 0; r < rounds; ++r) {
    const t = await seconds(mine);
    times.push(t);
    if (peer) {
      const p = await seconds(peer);
      peers.push(p);
      ratios.push(t / p);
    }
  }
  console.log(`${name}: ${median(times).toFixed(3)} s` +
    (peer ? `, peer ${median(peers).toFixed(3)} s, ratio ${median(ratios).toFixed(3)}` : ''));
}

// The URL route: bytes served for the listing of 65,534 members, then for one member.
const many_bytes = new Uint8Array(await many.arrayBuffer());
let served = 0;
const server = http.createServer((request, response) => {
  if (request.method === 'HEAD') {
    response.writeHead(200, { 'Content-Length': many_bytes.length }).end();
    return;
  }
  const [, from, to] = /^bytes=(\d+)-(\d+)$/.exec(request.headers.range);
  const body = many_bytes.subarray(Number(from), Number(to) + 1);
  served += body.length;
  response.writeHead(206, { 'Content-Length': body.length,
    'Content-Range': `bytes ${from}-${to}/${many_bytes.length}` }).end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/g.grp`;
const a = await sheaf.openArchive(url);
const listing = served;
await a.read(a.members[30000]);
console.log(`URL, 65,534 members: listing fetched ${listing} bytes for a directory of ` +
  `${2 + 22 * 65535}; a member of 64 bytes fetched ${served - listing}`);
const t = await seconds(async () => (await sheaf.openArchive(url)).close());
console.log(`URL, open and list 65,534 members from 127.0.0.1: ${t.toFixed(3)} s`);
server.close();
console.log(`WebAssembly memory at the end: ${(await sheaf.memoryBytes()) >> 20} MiB`);
