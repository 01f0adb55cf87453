// Builds the page into a folder: index.html with its scripts beside it, to be served, and
// sheaf.html, the same page in one file (scripts, style and WebAssembly inlined), which opens
// from the folder by double-click: a page from file:// may not fetch its modules.
//
//   node web/page/build.mjs MODULE_FOLDER OUT_FOLDER
//
// MODULE_FOLDER holds the built module: sheaf.mjs, the glue it imports and the .wasm, if any.
import {
    copyFileSync,
    existsSync,
    mkdirSync,
    readdirSync,
    readFileSync,
    writeFileSync
} from 'node:fs';
import {basename, dirname, join} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = dirname(here);
const [module_folder, out] = process.argv.slice(2);
if (!module_folder || !out) {
    console.error('usage: node build.mjs MODULE_FOLDER OUT_FOLDER');
    process.exit(2);
}
mkdirSync(out, {recursive : true});

const copied = [];
function copy(from, name = basename(from)) {
    copyFileSync(from, join(out, name));
    copied.push(name);
}
// The module and what it imports, file by file; the .wasm files beside it, if any.
const wanted = [ 'sheaf.mjs' ];
for (let k = 0; k < wanted.length; ++k) {
    const from = join(module_folder, wanted[k]);
    if (!existsSync(from)) {
        continue;
    }
    copy(from);
    for (const [, target] of readFileSync(from, 'utf8')
             .matchAll(/\bfrom\s*['"]\.\/([^'"]+)['"]/g)) {
        if (!wanted.includes(target)) {
            wanted.push(target);
        }
    }
}
for (const name of readdirSync(module_folder).filter((n) => n.endsWith('.wasm'))) {
    copy(join(module_folder, name));
}
for (const name of ['index.html', 'page.mjs', 'page.css', 'download-worker.js']) {
    copy(join(web, name));
}
const client_zip = join(here, 'node_modules', 'client-zip', 'index.js');
if (!existsSync(client_zip)) {
    console.error(`${client_zip} is missing: run npm ci in ${here}`);
    process.exit(1);
}
copy(client_zip, 'client-zip.js');

// The single file: each script becomes a data: module under a bare name of an import map, as
// a data: module cannot resolve a relative name; a .wasm a script names becomes a data: URL.
const data_url = (type, bytes) => `data:${type};base64,${Buffer.from(bytes).toString('base64')}`;
const wasm = Object.fromEntries(
    copied.filter((n) => n.endsWith('.wasm'))
        .map((n) => [n, data_url('application/wasm', readFileSync(join(out, n)))]));
// The download worker is the served page's alone: a page from file:// has none.
const scripts = copied.filter((n) => /\.(mjs|js)$/.test(n) && n !== 'download-worker.js');
function inlined_script(name) {
    let text = readFileSync(join(out, name), 'utf8');
    text = text.replace(
        /((?:\bfrom|\bimport)\s*\(?\s*)(['"])\.\/([^'"]+)\2/g,
        (all, before, quote, target) =>
            scripts.includes(target) ? `${before}${quote}sheaf-inline/${target}${quote}` : all);
    for (const [file, url] of Object.entries(wasm)) {
        text = text.split(`'${file}'`).join(`'${url}'`).split(`"${file}"`).join(`"${url}"`);
    }
    return text;
}
const imports = Object.fromEntries(scripts.map(
    (n) => [`sheaf-inline/${n}`, data_url('text/javascript', Buffer.from(inlined_script(n)))]));
let page = readFileSync(join(web, 'index.html'), 'utf8');
const style = readFileSync(join(web, 'page.css'), 'utf8');
const map = JSON.stringify({imports}).replace(/</g, '\\u003c');
page = page.replace('<link rel="stylesheet" href="page.css">', () => `<style>\n${style}</style>`);
page = page.replace('<script type="module" src="page.mjs"></script>',
                    () => `<script type="importmap">${map}</script>\n` +
                          `<script type="module">import 'sheaf-inline/page.mjs';</script>`);
writeFileSync(join(out, 'sheaf.html'), page);
console.log(`${join(out, 'index.html')} and ${join(out, 'sheaf.html')}`);
