// Takes the README's picture of the page: an archive open, a member shown.
//
//   node web/page/screenshot.mjs PAGE_FOLDER OUT.png   (SHEAF_TOOL unused here)
import {resolve} from 'node:path';

process.env.SHEAF_PAGE = resolve(process.argv[2]);
const out = resolve(process.argv[3]);
const f = await import('../test/page-fixtures.mjs');
const members = [
    ...f.plain_members,
    {name : 'E1L1.MAP', contents : f.binary_bytes(5120)},
    {name : 'GAME.CON', contents : Buffer.from('define GRAVITY 176\ndefine RESPAWN 1\n')},
];
const server = await f.serve({'jeu.grp' : f.archive_bytes(members)});
const browser = await f.launch();
const {page} =
    await f.open_page(browser, `${server.origin}/`, {viewport : {width : 900, height : 1100}});
await f.pick(page, 'jeu.grp', f.archive_bytes(members));
await page.click('#members tbody td.name button:text-is("LISEZMOI.TXT")');
await page.waitForSelector('#preview-body pre');
await page.screenshot({path : out, fullPage : true});
await browser.close();
await server.close();
console.log(out);
