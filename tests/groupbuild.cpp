// groupbuild ARCHIVE [FILE...]: writes a well-formed group file holding the files, each under
// the name given (at most 12 bytes, no whitespace). With no FILE, the names are read from
// standard input, one a line. Data is copied in pieces, so members of any size fit.
#include "groupbuilder.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace {

using fichier = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

bool nomvalide(const std::string& nom) {
    if (nom.empty() || nom.size() > 12) {
        return false;
    }
    for (const char c : nom) {
        if (c == '\0' || c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: groupbuild ARCHIVE [FILE...]\n");
        return 2;
    }
    std::vector<std::string> noms(argv + 2, argv + argc);
    if (argc == 2) {
        for (std::string ligne; std::getline(std::cin, ligne);) {
            noms.push_back(ligne);
        }
    }
    if (noms.size() > 65534) {
        std::fprintf(stderr, "groupbuild: at most 65534 members\n");
        return 2;
    }
    std::vector<std::uint64_t> tailles;
    std::uint64_t total = 2 + 22 * (noms.size() + 1);
    for (const std::string& nom : noms) {
        std::error_code erreur;
        tailles.push_back(std::filesystem::file_size(nom, erreur));
        total += tailles.back();
        if (!nomvalide(nom) || erreur || total > 0xFFFFFFFFu) {
            std::fprintf(stderr, "groupbuild: cannot store %s\n", nom.c_str());
            return 2;
        }
    }

    fichier sortie(std::fopen(argv[1], "wb"), std::fclose);
    if (!sortie) {
        std::fprintf(stderr, "groupbuild: cannot create %s\n", argv[1]);
        return 2;
    }
    const std::string tete = repertoire(noms, tailles);
    bool ok = std::fwrite(tete.data(), 1, tete.size(), sortie.get()) == tete.size();
    std::vector<char> morceau(1 << 20);
    for (const std::string& nom : noms) {
        fichier entree(std::fopen(nom.c_str(), "rb"), std::fclose);
        ok = ok && entree;
        for (std::size_t n;
             ok && (n = std::fread(morceau.data(), 1, morceau.size(), entree.get())) > 0;) {
            ok = std::fwrite(morceau.data(), 1, n, sortie.get()) == n;
        }
    }
    ok = std::fclose(sortie.release()) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "groupbuild: failed writing %s\n", argv[1]);
        return 2;
    }
    return 0;
}
