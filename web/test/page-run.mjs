// Builds the page over the built module and runs its browser tests; exits 77, saying why, when
// this machine lacks what they need, so that ctest shows them skipped rather than passed.
//
//   node web/test/page-run.mjs MODULE_FOLDER PAGE_FOLDER SHEAF_TOOL
import {spawnSync} from 'node:child_process';
import {existsSync, readdirSync} from 'node:fs';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const [module_folder, page_folder, tool] = process.argv.slice(2).map((p) => resolve(p));

function skip(reason) {
    console.log(`page tests skipped: ${reason}`);
    process.exit(77);
}

if (!module_folder || !page_folder || !tool) {
    console.error('usage: node page-run.mjs MODULE_FOLDER PAGE_FOLDER SHEAF_TOOL');
    process.exit(2);
}
if (!existsSync(join(module_folder, 'sheaf.mjs')) &&
    !(existsSync(module_folder) && readdirSync(module_folder).some((n) => n.endsWith('.wasm')))) {
    skip(`no WebAssembly build in ${module_folder} (cmake --workflow --preset wasm)`);
}
if (!existsSync(join(here, '..', 'page', 'node_modules', 'playwright-core'))) {
    skip('the page packages are not installed (cd web/page && npm ci)');
}
const build = spawnSync(process.execPath,
                        [ join(here, '..', 'page', 'build.mjs'), module_folder, page_folder ],
                        {stdio : 'inherit'});
if (build.status !== 0) {
    process.exit(1);
}
const environment = {
    ...process.env,
    SHEAF_PAGE : page_folder,
    SHEAF_TOOL : tool
};
process.env.SHEAF_PAGE = page_folder;
process.env.SHEAF_TOOL = tool;
const {missing} = await import('./page-fixtures.mjs');
const reason = missing();
if (reason) {
    skip(reason);
}
const run = spawnSync(process.execPath, [ '--test', join(here, 'page.test.mjs') ],
                      {stdio : 'inherit', env : environment});
process.exit(run.status ?? 1);
