// What the page's browser tests share: the group files they make, the built sheaf they compare
// with, a local server that counts what it serves, and the browser.
import {spawnSync} from 'node:child_process';
import {existsSync, mkdtempSync, readFileSync, statSync, writeFileSync} from 'node:fs';
import {createServer} from 'node:http';
import {tmpdir} from 'node:os';
import {basename, delimiter, dirname, extname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';
import {deflateSync} from 'node:zlib';

const here = dirname(fileURLToPath(import.meta.url));
const source = resolve(here, '..', '..');

// ---- What the tests need, and why they are skipped without it ---------------------------------

export const page_folder = process.env.SHEAF_PAGE || join(source, 'build', 'wasm', 'web-page');
export const sheaf_tool = process.env.SHEAF_TOOL ? resolve(process.env.SHEAF_TOOL)
                                                 : join(source, 'build', 'default', 'sheaf');

function on_path(name) {
    for (const folder of (process.env.PATH || '').split(delimiter)) {
        const candidate = join(folder, name);
        if (folder && existsSync(candidate))
            return candidate;
    }
    return null;
}

export const chromium_path =
    process.env.SHEAF_CHROMIUM || on_path('chromium') || on_path('chromium-browser');

let playwright = null;
try {
    playwright = await import('../page/node_modules/playwright-core/index.mjs');
} catch {
    playwright = null;
}

// Why the browser tests cannot run here, or null when they can.
export function missing() {
    if (!chromium_path)
        return 'no chromium on this machine (scripts/setup.sh --web installs it)';
    if (!playwright)
        return 'playwright-core is not installed (npm ci in web/page)';
    if (!existsSync(join(page_folder, 'sheaf.html'))) {
        return `the page is not built in ${page_folder} (the wasm preset builds it)`;
    }
    if (!existsSync(sheaf_tool))
        return `no built sheaf at ${sheaf_tool}`;
    return null;
}

export async function launch() {
    // As root, Chromium wants no sandbox; the pages it runs are the tests' own.
    return playwright.chromium.launch({executablePath : chromium_path, args : [ '--no-sandbox' ]});
}

// ---- Group files, byte by byte ----------------------------------------------------------------

const sentinel = '!SENTINEL!';

function latin1(text) { return Buffer.from(text, 'latin1'); }

// One 22-byte entry: the name padded with zeros to 13 bytes, an ignored byte, the offset, four
// ignored bytes.
export function entry_record(name, offset) {
    const entry = Buffer.alloc(22);
    latin1(name).copy(entry, 0, 0, Math.min(13, latin1(name).length));
    entry.writeUInt32LE(offset >>> 0, 14);
    return entry;
}

// A well-formed group file of the members ({name, contents}), in order.
export function archive_bytes(members) {
    const count = members.length + 1;
    const parts = [ Buffer.alloc(2) ];
    parts[0].writeUInt16LE(count);
    let offset = 2 + 22 * count;
    for (const m of members) {
        parts.push(entry_record(m.name, offset));
        offset += m.contents.length;
    }
    parts.push(entry_record(sentinel, offset));
    return Buffer.concat([...parts, ...members.map((m) => Buffer.from(m.contents)) ]);
}

function crc32(bytes) {
    let crc = ~0;
    for (const b of bytes) {
        crc ^= b;
        for (let k = 0; k < 8; ++k)
            crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
    }
    return ~crc >>> 0;
}

// A 2 x 1 PNG: one red pixel, one blue.
export function png_bytes() {
    const chunk = (type, data) => {
        const length = Buffer.alloc(4);
        length.writeUInt32BE(data.length);
        const body = Buffer.concat([ Buffer.from(type, 'latin1'), data ]);
        const crc = Buffer.alloc(4);
        crc.writeUInt32BE(crc32(body));
        return Buffer.concat([ length, body, crc ]);
    };
    const header = Buffer.alloc(13);
    header.writeUInt32BE(2, 0);
    header.writeUInt32BE(1, 4);
    header[8] = 8; // bits a sample
    header[9] = 2; // RGB
    const pixels = Buffer.from([ 0, 255, 0, 0, 0, 0, 255 ]);
    return Buffer.concat([
        Buffer.from([ 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a ]), chunk('IHDR', header),
        chunk('IDAT', deflateSync(pixels)), chunk('IEND', Buffer.alloc(0))
    ]);
}

// A 1 x 1 BMP of 24 bits.
export function bmp_bytes() {
    const bytes = Buffer.alloc(58);
    bytes.write('BM', 0, 'latin1');
    bytes.writeUInt32LE(58, 2);
    bytes.writeUInt32LE(54, 10);
    bytes.writeUInt32LE(40, 14);
    bytes.writeInt32LE(1, 18);
    bytes.writeInt32LE(1, 22);
    bytes.writeUInt16LE(1, 26);
    bytes.writeUInt16LE(24, 28);
    bytes.writeUInt32LE(4, 34);
    bytes[54] = 0x20;
    bytes[55] = 0x40;
    bytes[56] = 0x80;
    return bytes;
}

export function binary_bytes(n) {
    const bytes = Buffer.alloc(n);
    for (let k = 0; k < n; ++k)
        bytes[k] = (k * 7 + 3) & 0xff;
    return bytes;
}

// The text member: lines in code page 1252 (0xE9 is e acute there).
export const text_contents = Buffer.concat(
    [ latin1('Bonjour, '), Buffer.from([ 0xe9 ]), latin1('te\r\nligne 2\t<b>pas du gras</b>\n') ]);

export const plain_members = [
    {name : 'LISEZMOI.TXT', contents : text_contents},
    {name : 'IMAGE.PNG', contents : png_bytes()},
    {name : 'IMAGE.BMP', contents : bmp_bytes()},
    {name : 'DONNEES.BIN', contents : binary_bytes(3000)},
    {name : 'VIDE.TXT', contents : Buffer.alloc(0)},
];

// ---- The built sheaf, for what the page must agree with ---------------------------------------

export function scratch() { return mkdtempSync(join(tmpdir(), 'sheaf-page-')); }

export function run_sheaf(args, cwd) {
    const run = spawnSync(sheaf_tool, args, {cwd, encoding : 'buffer'});
    const text = (bytes) => new TextDecoder('windows-1252').decode(bytes);
    return {
        output : text(run.stdout),
        errors : text(run.stderr),
        status : run.status,
        bytes : run.stdout
    };
}

// The members as sheaf -tv lists them: name, size, offset in hexadecimal.
export function listed(path) {
    const run = run_sheaf([ '-tv', basename(path) ], dirname(path));
    const rows = [];
    for (const line of run.output.split('\n')) {
        const match = /^ *(\d+)  ([0-9A-F]{8})  (.*)$/.exec(line);
        if (match)
            rows.push({name : match[3], size : match[1], offset : match[2]});
    }
    return {rows, errors : run.errors.split('\n').filter((l) => l !== ''), status : run.status};
}

// The finding lines of sheaf --check -v, errors then remarks, each in the check's order.
export function checked(path) {
    const lines = run_sheaf([ '--check', '-v', basename(path) ], dirname(path))
                      .output.split('\n')
                      .filter((l) => l.startsWith('Erreur') || l.startsWith('Remarque'));
    return [
        ...lines.filter((l) => l.startsWith('Erreur')),
        ...lines.filter((l) => l.startsWith('Remarque'))
    ];
}

export function extracted(path, name) {
    return run_sheaf([ '-xO', basename(path), name ], dirname(path)).bytes;
}

export function write_in(folder, name, bytes) {
    const path = join(folder, name);
    writeFileSync(path, bytes);
    return path;
}

// ---- A local server that counts what it serves ------------------------------------------------

const types = {
    '.html' : 'text/html',
    '.mjs' : 'text/javascript',
    '.js' : 'text/javascript',
    '.css' : 'text/css',
    '.wasm' : 'application/wasm'
};

// Serves the page folder at / and the given files at /a/NAME, with range requests; served[NAME]
// is how many bytes of a file went out.
export async function serve(files) {
    const served = {};
    // held[NAME]: a promise that requests for NAME wait on before they are answered, so that a
    // test can keep an open in flight for as long as it needs, without timing anything.
    const held = {};
    const aborted = {};
    const server = createServer(async (request, response) => {
        const asked = new URL(request.url, 'http://127.0.0.1').pathname;
        const held_name = asked.startsWith('/a/') ? decodeURIComponent(asked.slice(3)) : null;
        // A request the browser gave up before its answer went out.
        response.on('close', () => {
            if (held_name !== null && !response.writableFinished)
                aborted[held_name] = (aborted[held_name] || 0) + 1;
        });
        if (held_name !== null && held[held_name]) {
            const hold = held[held_name];
            ++hold.count;
            await hold.promise;
            if (response.destroyed)
                return;
        }
        const url = new URL(request.url, 'http://127.0.0.1');
        let bytes = null;
        let name = null;
        let kind = extname(url.pathname);
        if (url.pathname.startsWith('/a/')) {
            name = decodeURIComponent(url.pathname.slice(3));
            bytes = files[name] ?? null;
        } else {
            const path = join(page_folder, url.pathname === '/' ? 'index.html' : url.pathname);
            kind = extname(path);
            if (path.startsWith(page_folder) && existsSync(path) && statSync(path).isFile()) {
                bytes = readFileSync(path);
            }
        }
        if (bytes === null) {
            response.writeHead(404, {'content-type' : 'text/plain'});
            response.end('absent');
            return;
        }
        const headers = {
            'content-type' : types[kind] || 'application/octet-stream',
            'accept-ranges' : 'bytes',
            'access-control-allow-origin' : '*'
        };
        let start = 0;
        let end = bytes.length;
        // A name that starts with "norange" is served as by a server that knows no ranges.
        const range = name !== null && name.startsWith('norange')
                          ? null
                          : /^bytes=(\d*)-(\d*)$/.exec(request.headers.range || '');
        if (range) {
            start =
                range[1] === '' ? Math.max(0, bytes.length - Number(range[2])) : Number(range[1]);
            end = range[1] !== '' && range[2] !== '' ? Math.min(bytes.length, Number(range[2]) + 1)
                                                     : bytes.length;
            if (start >= bytes.length && bytes.length > 0) {
                response.writeHead(416, {...headers, 'content-range' : `bytes */${bytes.length}`});
                response.end();
                return;
            }
            headers['content-range'] = `bytes ${start}-${end - 1}/${bytes.length}`;
        }
        const body = request.method === 'HEAD' ? Buffer.alloc(0) : bytes.subarray(start, end);
        if (name !== null)
            served[name] = (served[name] || 0) + body.length;
        headers['content-length'] = String(end - start);
        response.writeHead(range ? 206 : 200, headers);
        response.end(body);
    });
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    return {
        origin : `http://127.0.0.1:${server.address().port}`,
        served,
        aborted,
        // Holds the answers for NAME: release() lets those held go on, pass() lets the requests
        // that come after it through while those held stay held; waiting() counts those held.
        hold : (name) => {
            let release;
            const promise = new Promise((ok) => { release = ok; });
            const hold = {promise, count : 0};
            held[name] = hold;
            const pass = () => {
                if (held[name] === hold)
                    delete held[name];
            };
            return {
                release : () => {
                    pass();
                    release();
                },
                pass,
                waiting : () => hold.count
            };
        },
        close : () => new Promise((ok) => server.close(ok))
    };
}

// ---- The page ---------------------------------------------------------------------------------

// Opens a file in the page by picking it, and waits for its table or its failure.
export async function pick(page, name, bytes) {
    await page.setInputFiles('#pick',
                             {name, mimeType : 'application/octet-stream', buffer : bytes});
    await settled(page);
}

// Waits until the page has shown an archive whole (every row, and the check) or said why not.
export async function settled(page) {
    await page.waitForFunction(() => {
        const status = document.getElementById('status');
        const summary = document.getElementById('check-summary').textContent;
        // A file that does not open is still checked.
        if (status.classList.contains('failure'))
            return summary !== '';
        if (status.textContent !== '')
            return false;
        const rows = document.querySelectorAll('#members tbody tr').length;
        const shown = document.getElementById('shown').textContent;
        const total = /^Total:(\d+) /.exec(document.getElementById('totals').textContent);
        return total && (shown !== '' || rows === Number(total[1])) &&
               document.getElementById('check-summary').textContent !== '';
    }, null, {timeout : 120000});
}

// The table as it shows: name, size and offset of each row, in order.
export function table(page) {
    return page.$$eval('#members tbody tr',
                       (rows) => rows.map((row) => ({
                                              name : row.cells[1].textContent,
                                              size : row.cells[2].dataset.bytes,
                                              shown_size : row.cells[2].textContent,
                                              offset : row.cells[3].textContent,
                                              state : row.cells[4].textContent
                                          })));
}

export async function open_page(browser, url, options = {}) {
    const context = await browser.newContext({acceptDownloads : true, ...options});
    // A machine busy with other tests slows the browser down: the waits are for things that
    // happen, not for how long they take.
    context.setDefaultTimeout(120000);
    const page = await context.newPage();
    const failures = [];
    page.on('pageerror', (error) => failures.push(String(error)));
    await page.goto(url);
    await page.waitForSelector('body[data-ready=true]');
    return {context, page, failures};
}

export async function downloaded(page, click) {
    const [download] = await Promise.all([ page.waitForEvent('download'), click() ]);
    return {name : download.suggestedFilename(), bytes : readFileSync(await download.path())};
}
