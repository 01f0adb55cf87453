// The page's figures, in Debian's chromium, runs of the two sides alternating:
//  - open and list 65,534 members with the module, against JSZip's loadAsync of a stored zip
//    of the same members; and the page's first rows after a file is picked;
//  - read every member of 8 x 128 MiB with the module, read() and stream(), against
//    Blob.slice().arrayBuffer() of the same ranges alone;
//  - the page's zip of those 8 members, downloaded: its time, the WebAssembly memory after it
//    and how far the resident memory of the browser's renderers rose while it was made.
//
//   node bench/web/page-bench.mjs PAGE_FOLDER [RUNS]   (cd bench/web && npm ci first)
import {spawnSync} from 'node:child_process';
import {closeSync, ftruncateSync, openSync, readdirSync, readFileSync, writeSync} from 'node:fs';
import {createRequire} from 'node:module';
import {join, resolve} from 'node:path';

process.env.SHEAF_PAGE = resolve(process.argv[2]);
const runs = Number(process.argv[3] || 5);
const f = await import('../../web/test/page-fixtures.mjs');
const jszip = createRequire(import.meta.url).resolve('jszip/dist/jszip.min.js');
const folder = f.scratch();

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// 65,534 empty members, as a group file and as a stored zip (Python's zipfile).
const names = Array.from({length : 65534}, (_, k) => `F${k}.DAT`);
const group = f.archive_bytes(names.map((name) => ({name, contents : ''})));
const group_path = f.write_in(folder, 'many.grp', group);
const zip_path = join(folder, 'many.zip');
const zipped = spawnSync('python3', [
    '-c', `import zipfile, sys
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for k in range(65534):
        z.writestr('F%d.DAT' % k, b'')`,
    zip_path
]);
if (zipped.status !== 0)
    throw new Error(String(zipped.stderr));

// 8 members of 128 MiB, sparse: the bytes read are the file system's zeros.
const member_bytes = 128 << 20;
const big_names = Array.from({length : 8}, (_, k) => `M${k}.BIN`);
const directory = f.archive_bytes(big_names.map((name) => ({name, contents : ''})));
for (let k = 0; k <= 8; ++k)
    directory.writeUInt32LE(directory.length + k * member_bytes, 2 + 22 * k + 14);
const big_path = join(folder, 'big.grp');
const fd = openSync(big_path, 'w');
writeSync(fd, directory);
ftruncateSync(fd, directory.length + 8 * member_bytes);
closeSync(fd);

const server = await f.serve({});
const browser = await f.launch();
const {page} =
    await f.open_page(browser, `${server.origin}/`, {viewport : {width : 1000, height : 800}});
await page.addScriptTag({path : jszip});
await page.setInputFiles('#pick', []);
// The files reach the page through hidden inputs of the bench's own, so that picking them does
// not open them in the page.
await page.evaluate(() => {
    for (const id of ['bench-group', 'bench-zip', 'bench-big']) {
        const input = document.createElement('input');
        input.type = 'file';
        input.id = id;
        input.hidden = true;
        document.body.append(input);
    }
});
await page.setInputFiles('#bench-group', group_path);
await page.setInputFiles('#bench-zip', zip_path);
await page.setInputFiles('#bench-big', big_path);

const list_sheaf = () => page.evaluate(async () => {
    const sheaf = await import('./sheaf.mjs');
    const file = document.getElementById('bench-group').files[0];
    const start = performance.now();
    const archive = await sheaf.openArchive(file);
    let count = 0;
    for (const m of archive.members)
        count += m.name.length > 0 ? 1 : 0;
    const ms = performance.now() - start;
    await archive.close();
    return {ms, count};
});
const list_jszip = () => page.evaluate(async () => {
    const file = document.getElementById('bench-zip').files[0];
    const start = performance.now();
    const zip = await JSZip.loadAsync(file);
    let count = 0;
    zip.forEach((path) => { count += path.length > 0 ? 1 : 0; });
    return {ms : performance.now() - start, count};
});
// From the file picked to the first rows in the table, and to the last, as the page's own
// clock sees them.
const page_rows = async () => {
    // The same file picked again is a change only after the input was emptied.
    await page.setInputFiles('#pick', []);
    await page.evaluate(() => {
        const table = document.getElementById('members');
        table.tBodies[0].replaceChildren();
        window.bench_rows = {};
        const seen = new MutationObserver(() => {
            const rows = table.tBodies[0].rows.length;
            if (rows > 0 && !window.bench_rows.first)
                window.bench_rows.first = performance.now();
            if (rows === 65534) {
                window.bench_rows.all = performance.now();
                seen.disconnect();
            }
        });
        seen.observe(table, {childList : true, subtree : true});
        document.getElementById('pick').addEventListener(
            'change', () => { window.bench_rows.start = performance.now(); },
            {once : true, capture : true});
    });
    await page.setInputFiles('#pick', group_path);
    await page.waitForFunction(() => window.bench_rows.all, null, {timeout : 120000});
    const r = await page.evaluate(() => window.bench_rows);
    return {first_ms : r.first - r.start, all_ms : r.all - r.start};
};
const read_sheaf = () => page.evaluate(async () => {
    const sheaf = await import('./sheaf.mjs');
    const file = document.getElementById('bench-big').files[0];
    const start = performance.now();
    const archive = await sheaf.openArchive(file);
    let bytes = 0;
    for (const m of archive.members)
        bytes += (await archive.read(m)).length;
    const ms = performance.now() - start;
    await archive.close();
    return {ms, bytes};
});
const stream_sheaf = () => page.evaluate(async () => {
    const sheaf = await import('./sheaf.mjs');
    const file = document.getElementById('bench-big').files[0];
    const start = performance.now();
    const archive = await sheaf.openArchive(file);
    let bytes = 0;
    for (const m of archive.members) {
        const reader = archive.stream(m).getReader();
        for (let piece; !(piece = await reader.read()).done;)
            bytes += piece.value.length;
    }
    const ms = performance.now() - start;
    await archive.close();
    return {ms, bytes};
});

// The resident bytes of the renderers of this process's browser, from /proc.
function renderers_bytes() {
    const parents = new Map();
    const renderers = [];
    for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
        try {
            const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
            parents.set(pid, stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer'))
                renderers.push(pid);
        } catch {
            // Gone meanwhile.
        }
    }
    const ours = (pid) => {
        for (let p = pid; p && p !== '0'; p = parents.get(p)) {
            if (p === String(process.pid))
                return true;
        }
        return false;
    };
    let bytes = 0;
    for (const pid of renderers.filter(ours)) {
        try {
            const rss = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
            bytes += rss ? Number(rss[1]) * 1024 : 0;
        } catch {
            // Gone meanwhile.
        }
    }
    return bytes;
}

// The page's zip of every member of the archive picked, to the download: ms, the WebAssembly
// memory after, and how far the renderers' resident bytes rose above where they were.
// In a page of its own, so that its renderer holds nothing of the reads before.
const zip_page = async () => {
    const {context, page} = await f.open_page(browser, `${server.origin}/`);
    await page.setInputFiles('#pick', big_path);
    await f.settled(page);
    const before = renderers_bytes();
    let most = before;
    const watch = setInterval(() => { most = Math.max(most, renderers_bytes()); }, 50);
    const start = Date.now();
    const [download] = await Promise.all([ page.waitForEvent('download'), page.click('#zip-all') ]);
    await download.path();
    const ms = Date.now() - start;
    clearInterval(watch);
    await download.delete();
    const wasm = await page.evaluate(async () => (await import('./sheaf.mjs')).memoryBytes());
    await context.close();
    return {ms, most : most - before, wasm};
};

const read_slices = (offsets, size) => page.evaluate(async ([ offsets, size ]) => {
    const file = document.getElementById('bench-big').files[0];
    const start = performance.now();
    let bytes = 0;
    for (const offset of offsets)
        bytes += (await file.slice(offset, offset + size).arrayBuffer()).byteLength;
    return {ms : performance.now() - start, bytes};
}, [ offsets, size ]);

const offsets = big_names.map((_, k) => directory.length + k * member_bytes);
const times = {
    sheaf : [],
    jszip : [],
    first : [],
    all : [],
    read : [],
    stream : [],
    slices : [],
    zip : [],
    zip_most : [],
    zip_wasm : []
};
for (let run = 0; run < runs; ++run) {
    const a = await list_sheaf();
    const b = await list_jszip();
    if (a.count !== 65534 || b.count !== 65534)
        throw new Error(`counted ${a.count} and ${b.count}`);
    times.sheaf.push(a.ms);
    times.jszip.push(b.ms);
    const rows = await page_rows();
    times.first.push(rows.first_ms);
    times.all.push(rows.all_ms);
    const c = await read_sheaf();
    const d = await read_slices(offsets, member_bytes);
    if (c.bytes !== 8 * member_bytes || d.bytes !== 8 * member_bytes)
        throw new Error(`read ${c.bytes} and ${d.bytes}`);
    times.read.push(c.ms);
    times.slices.push(d.ms);
    const e = await stream_sheaf();
    if (e.bytes !== 8 * member_bytes)
        throw new Error(`streamed ${e.bytes}`);
    times.stream.push(e.ms);
    const z = await zip_page();
    times.zip.push(z.ms);
    times.zip_most.push(z.most);
    times.zip_wasm.push(z.wasm);
}
const ms = (values) => `${median(values).toFixed(0)} ms`;
console.log(`runs: ${runs}, medians`);
console.log(`open and list 65534 members: module ${ms(times.sheaf)}, JSZip loadAsync ${
    ms(times.jszip)} (${(median(times.sheaf) / median(times.jszip)).toFixed(2)}x)`);
console.log(`page, picked to first rows: ${ms(times.first)}, to all 65534 rows: ${ms(times.all)}`);
console.log(`read 8 x 128 MiB: module ${ms(times.read)}, Blob.slice().arrayBuffer() ${
    ms(times.slices)} (${(median(times.read) / median(times.slices)).toFixed(2)}x)`);
console.log(`stream 8 x 128 MiB: module ${ms(times.stream)} (${
    (median(times.stream) / median(times.slices)).toFixed(2)}x Blob.slice().arrayBuffer())`);
const mib = (values) => `${(median(values) / (1 << 20)).toFixed(0)} MiB`;
console.log(`page, zip of 8 x 128 MiB downloaded: ${ms(times.zip)}, WebAssembly memory ${
    mib(times.zip_wasm)}, renderers' resident memory up by at most ${mib(times.zip_most)}`);
await browser.close();
await server.close();
