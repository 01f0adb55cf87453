// A well-formed archive cut at every length, run in both modes: the directory is refused while
// it is incomplete, and after that each member gets exactly the bytes that are left, with the
// truncation line from the first missing byte on.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Cuts = scratch_test<>;

TEST_F(Cuts, EveryLengthIsRefusedOrTruncatedWhereTheBytesRunOut) {
    const std::vector<membre> membres{{"a.txt", "abc"}, {"vide", ""}, {"c.bin", "12345"}};
    const std::string complet = groupfile(membres);
    const std::size_t repertoire = 2 + 22 * (membres.size() + 1);
    const std::string refus = "Erreur d'acces au fichier ../g.grp !!! \n";
    const std::string liste = "Fichier: a.txt \t Position: 5A Taille: 3 \n"
                              "Fichier: vide \t Position: 5D Taille: 0 \n"
                              "Fichier: c.bin \t Position: 5D Taille: 5 \n";

    for (std::size_t coupe = 0; coupe <= complet.size(); ++coupe) {
        SCOPED_TRACE("cut at " + std::to_string(coupe));
        ecrirefichier(base / "g.grp", complet.substr(0, coupe));
        const bool lisible = coupe >= repertoire;

        std::string sortie;
        std::map<std::string, std::string> attendus;
        std::size_t posi = repertoire;
        for (const membre& m : membres) {
            const std::size_t reste = coupe > posi ? std::min(coupe - posi, m.donnees.size()) : 0;
            sortie += "Extraction fichier " + m.nom +
                      "\tPosition: " + (posi == 0x5A ? "5A" : "5D") +
                      "\tTaille: " + std::to_string(m.donnees.size()) + " octets\n";
            if (reste < m.donnees.size()) {
                sortie += "Fichier " + m.nom + " tronque : " + std::to_string(reste) +
                          " octets sur " + std::to_string(m.donnees.size()) + " !!!\n";
            }
            attendus[m.nom] = m.donnees.substr(0, reste);
            posi += m.donnees.size();
        }

        for (const bool listing : {true, false}) {
            const fs::path travail = base / (listing ? "liste" : "extrait");
            fs::create_directory(travail);
            const resultat r =
                listing ? lance(travail, {"../g.grp", "/L"}) : lance(travail, {"../g.grp"});
            EXPECT_EQ(r.erreurs, "");
            if (!lisible) {
                EXPECT_EQ(r.sortie, banniere + refus);
                EXPECT_EQ(r.status, 1);
                EXPECT_TRUE(contenu(travail).empty());
            } else {
                EXPECT_EQ(r.sortie, banniere + (listing ? liste : sortie) + total(3, 8));
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(contenu(travail), (listing ? decltype(attendus){} : attendus));
            }
            fs::remove_all(travail);
        }
    }
}

} // namespace
