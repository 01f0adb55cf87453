# Writes OUT: the library's module (CORE) and the JavaScript module (MODULE) as one ES module
# with no import of a file, which a page may hold inline, so that it opens from a folder
# (file://, where a module cannot import another file). Run by cmake -P.
file(READ ${CORE} core)
file(READ ${MODULE} module)
string(REPLACE "export default load_sheaf_core;" "" core "${core}")
string(REPLACE "import load_sheaf_core from './sheaf-core.mjs';" "" module "${module}")
file(WRITE ${OUT} "${core}\n${module}")
