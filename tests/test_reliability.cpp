// The tools tried as a hostile user would: changes that meet, an archive reached through a
// link or owned by another user, a file-size limit, a directory of one endless token, signals,
// FIFOs, a report that cannot be written, a read-only archive, names no system can create, and
// links inside a folder being packed. Each case runs the built tool in a scratch folder and
// compares its output, its status and the files it left.
#include "groupbuilder.h"
#include "runtool.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using fichiers = std::map<std::string, std::string>;

class Reliability : public scratch_work_test<> {
  protected:
    resultat sheaf(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& enveloppe = {}) {
        lancement comment;
        comment.programme = outil::sheaf;
        comment.enveloppe = enveloppe;
        return lanceavec(travail, arguments, comment);
    }
    // The tool run by sh, with this script: "$0" is the tool, "$@" the arguments.
    resultat sheafsh(const std::string& script, const std::vector<std::string>& arguments = {}) {
        return sheaf(arguments, {"sh", "-c", script});
    }
};

bool stracepresent() {
    return std::system("strace -V >/dev/null 2>&1") == 0;
}

// Two changes at once: each waits for the other, and neither loses what the other did.
TEST_F(Reliability, ChangesAtOnceLoseNothing) {
    ecrirefichier(travail / "A", "a");
    ecrirefichier(travail / "B", "bb");
    ecrirefichier(travail / "Y", "y");
    const std::string ab = groupfile({{"X", "x"}, {"A", "a"}, {"B", "bb"}});
    const std::string ba = groupfile({{"X", "x"}, {"B", "bb"}, {"A", "a"}});
    const std::string yx = groupfile({{"Y", "y"}});
    const std::string deux =
        "\"$0\" $1 x.grp $2 >/dev/null & \"$0\" $3 x.grp $4 >/dev/null; s=$?; wait $!; "
        "exit $((s + $?))";
    for (int i = 0; i < 200; ++i) {
        ecrirefichier(travail / "x.grp", groupfile({{"X", "x"}}));
        const resultat r = sheafsh(deux, {"-u", "A", "-u", "B"});
        ASSERT_EQ(r.status, 0) << r.erreurs;
        const std::string apres = lirefichier(travail / "x.grp");
        ASSERT_TRUE(apres == ab || apres == ba) << "run " << i;

        ecrirefichier(travail / "x.grp", groupfile({{"X", "x"}}));
        const resultat s = sheafsh(deux, {"-u", "Y", "-d", "X"});
        ASSERT_EQ(s.status, 0) << s.erreurs;
        ASSERT_EQ(lirefichier(travail / "x.grp"), yx) << "run " << i;
    }
}

TEST_F(Reliability, NoWaitRefusesAtOnceWhileAChangeHoldsTheArchive) {
    ecrirefichier(travail / "x.grp", groupfile({{"X", "x"}}));
    ecrirefichier(travail / "A", "a");
    // flock(1) holds the lock that a change takes, for as long as the command inside it runs.
    if (std::system("flock -V >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "flock(1) is not installed";
    }
    const resultat r = sheaf({}, {"flock", "x.grp", "sh", "-c", "\"$0\" --no-wait -u x.grp A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "L'archive x.grp est en cours de changement par un autre programme !!!\n");
    EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile({{"X", "x"}}));
}

// Two packings with no mode into one absent archive at once: exactly one makes it, whole; the
// other finds it there, at its start or at its commit, says so and keeps it.
TEST_F(Reliability, TwoPackingsOfOneAbsentArchiveKeepOne) {
    const std::string gros = aleatoire(8 << 20, 31);
    ecrirefichier(travail / "big", gros);
    ecrirefichier(travail / "small", "s");
    const std::string deux = "\"$0\" x.grp big >../o1 2>../e1 & \"$0\" x.grp small >../o2 2>../e2; "
                             "s=$?; wait $!; echo $? $s";
    const std::string existe =
        "L'archive x.grp existe deja : -c pour la remplacer, -u pour y ajouter !!!\n";
    for (int i = 0; i < 10; ++i) {
        fs::remove(travail / "x.grp");
        const resultat r = sheafsh(deux);
        ASSERT_EQ(r.status, 0);
        const bool grosgagne = r.sortie == "0 1\n";
        ASSERT_TRUE(grosgagne || r.sortie == "1 0\n") << r.sortie << "run " << i;
        EXPECT_EQ(lirefichier(base / (grosgagne ? "e2" : "e1")), existe) << "run " << i;
        EXPECT_EQ(lirefichier(base / (grosgagne ? "o2" : "o1")), "") << "run " << i;
        const fichiers apres = contenu(travail);
        ASSERT_EQ(apres.size(), 3u) << "run " << i;
        ASSERT_TRUE(apres.at("x.grp") ==
                    groupfile({grosgagne ? membre{"big", gros} : membre{"small", "s"}}))
            << "run " << i;
    }
}

// A signal while the tool waits for another change's lock ends the wait at once, by that
// signal: nothing changed, nothing written aside. flock(1) holds the lock meanwhile; a wait
// that the signal does not end is killed after 5 s, which shows as 128 + 9.
struct casattente {
    const char* nom;
    const char* signal;
    int numero;
    std::vector<std::string> arguments;
};

void PrintTo(const casattente& c, std::ostream* os) {
    *os << c.nom;
}

class WaitForTheLock : public Reliability, public ::testing::WithParamInterface<casattente> {};

TEST_P(WaitForTheLock, EndsAtOnceOnASignal) {
    if (std::system("flock -V >/dev/null 2>&1") != 0 ||
        std::system("timeout --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "flock(1) or timeout(1) is not installed";
    }
    const casattente& c = GetParam();
    const std::string archive = groupfile({{"X", "x"}, {"A", "old"}});
    ecrirefichier(travail / "x.grp", archive);
    ecrirefichier(travail / "A", "a");
    const fichiers avant = contenu(travail);
    std::vector<std::string> enveloppe{"flock", "x.grp",  "timeout", "--preserve-status", "-k", "5",
                                       "-s",    c.signal, "0.5"};
    lancement comment;
    comment.programme = outil::sheaf;
    comment.enveloppe = enveloppe;
    const resultat r = lanceavec(travail, c.arguments, comment);
    EXPECT_EQ(r.status, 128 + c.numero);
    EXPECT_EQ(r.sortie, "");
    EXPECT_EQ(r.erreurs, "");
    EXPECT_TRUE(contenu(travail) == avant);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, WaitForTheLock,
    ::testing::Values(casattente{"UpdateInt", "INT", 2, {"-u", "x.grp", "A"}},
                      casattente{"UpdateTerm", "TERM", 15, {"-u", "x.grp", "A"}},
                      casattente{"UpdateHup", "HUP", 1, {"-u", "x.grp", "A"}},
                      casattente{"DeleteInt", "INT", 2, {"-d", "x.grp", "A"}},
                      casattente{"DeleteTerm", "TERM", 15, {"-d", "x.grp", "A"}},
                      casattente{"CreateInt", "INT", 2, {"-c", "x.grp", "A"}},
                      casattente{"CreateHup", "HUP", 1, {"-c", "x.grp", "A"}}),
    [](const auto& info) { return std::string(info.param.nom); });

// An archive named through a symbolic link: the file the link names changes, and the link
// stays a link.
struct caslien {
    const char* nom;
    std::vector<std::string> arguments;
    std::vector<membre> apres;
};

void PrintTo(const caslien& c, std::ostream* os) {
    *os << c.nom;
}

class ThroughALink : public Reliability, public ::testing::WithParamInterface<caslien> {};

TEST_P(ThroughALink, ChangesTheFileItNamesAndKeepsTheLink) {
    fs::create_directories(travail / "game");
    fs::create_directories(travail / "shared");
    ecrirefichier(travail / "shared" / "data.grp", groupfile({{"one", "1"}}));
    ecrirefichier(travail / "two", "22");
    fs::create_symlink("../shared/data.grp", travail / "game" / "data.grp");
    const resultat r = sheaf(GetParam().arguments);
    EXPECT_EQ(r.status, 0) << r.erreurs;
    EXPECT_TRUE(fs::is_symlink(travail / "game" / "data.grp"));
    EXPECT_EQ(fs::read_symlink(travail / "game" / "data.grp"), "../shared/data.grp");
    EXPECT_EQ(lirefichier(travail / "shared" / "data.grp"), groupfile(GetParam().apres));
    EXPECT_EQ(contenu(travail / "shared").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ThroughALink,
    ::testing::Values(
        caslien{"Update", {"-u", "game/data.grp", "two"}, {{"one", "1"}, {"two", "22"}}},
        caslien{"Delete", {"-d", "game/data.grp", "one"}, {}},
        caslien{"Create", {"-c", "game/data.grp", "two"}, {{"two", "22"}}}),
    [](const auto& info) { return std::string(info.param.nom); });

// Root changing another user's archive leaves it theirs.
TEST_F(Reliability, AChangeKeepsTheOwnerAndTheGroup) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root can give a file to another user";
    }
    const fs::path x = travail / "x.grp";
    ecrirefichier(x, groupfile({{"a", "1"}}));
    ecrirefichier(travail / "b", "2");
    ASSERT_EQ(chown(x.c_str(), 12345, 23456), 0);
    ASSERT_EQ(chmod(x.c_str(), 0600), 0);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-u", "x.grp", "b"}, {"-d", "x.grp", "a"}}) {
        const resultat r = sheaf(arguments);
        EXPECT_EQ(r.status, 0) << r.erreurs;
        struct stat etat {};
        ASSERT_EQ(stat(x.c_str(), &etat), 0);
        EXPECT_EQ(etat.st_uid, 12345u);
        EXPECT_EQ(etat.st_gid, 23456u);
        EXPECT_EQ(etat.st_mode & 07777, 0600u);
    }
}

// A user who may not write the archive cannot change it, whatever the folder allows.
TEST_F(Reliability, AReadOnlyArchiveIsNotChanged) {
    if (geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and setpriv(1) to run the tool as another user";
    }
    const fs::path x = travail / "x.grp";
    ecrirefichier(x, groupfile({{"a", "1"}}));
    ecrirefichier(travail / "b", "2");
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(chmod(travail.c_str(), 0777), 0);
    ASSERT_EQ(chown(x.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(x.c_str(), 0444), 0);
    const std::vector<std::string> personne{"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"-u", "x.grp", "b"}, {"-d", "x.grp", "a"}}) {
        const resultat r = sheaf(arguments, personne);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.sortie, "");
        EXPECT_EQ(r.erreurs, "Erreur d'acces au fichier x.grp : acces refuse !!!\n");
        EXPECT_EQ(lirefichier(x), groupfile({{"a", "1"}}));
    }
}

// Under a file-size limit, unsheaf reports the member that does not fit, removes what it
// wrote of it and goes on.
TEST_F(Reliability, UnsheafUnderAFileSizeLimitReportsAndGoesOn) {
    const std::string gros = aleatoire(1500000, 21);
    const std::vector<membre> membres{{"gros", gros}, {"petit", "p"}};
    ecrirefichier(base / "g.grp", groupfile(membres));
    lancement comment;
    comment.limite = 1000 * 1024;
    comment.signaldepassement = true;
    const resultat r = lanceavec(travail, {"../g.grp"}, comment);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sortie, std::string(banniere) + extrait("gros", 2 + 66, 1500000) +
                            "Erreur d'ecriture du fichier gros !!!\n" +
                            extrait("petit", 2 + 66 + 1500000, 1) + total(2, 1500001));
    EXPECT_EQ(contenu(travail), (fichiers{{"petit", "p"}}));
}

// A count of 65,535 and then 4 MiB of one letter: every entry's token runs to the end of the
// file, and each is read in time linear in the file's size.
TEST_F(Reliability, ADirectoryOfOneEndlessTokenReadsEveryEntry) {
    ecrirefichier(base / "g.grp", le16(65535) + std::string(4 << 20, 'A'));
    std::string attendu = banniere;
    for (int i = 0; i < 65535; ++i) {
        attendu += "Fichier: " + std::string(63, 'A') + " \t Position: 41414141 Taille: 0 \n";
    }
    attendu += total(65535, 0);
    const resultat r = lance(travail, {"../g.grp", "/L"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.sortie == attendu);
    EXPECT_TRUE(contenu(travail).empty());
}

// A signal part way through a copy: the run removes the file it was writing aside and ends by
// that signal; the old files and the archive are as they were.
struct cassignal {
    const char* nom;
    const char* signal;
    int numero;
    bool extraction; // -x over existing files, or -u
};

void PrintTo(const cassignal& c, std::ostream* os) {
    *os << c.nom;
}

class Signals : public Reliability, public ::testing::WithParamInterface<cassignal> {};

TEST_P(Signals, LeaveNothingWrittenAside) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the leak checker cannot run under strace, and fails every run";
#endif
    if (!stracepresent()) {
        GTEST_SKIP() << "strace is not installed";
    }
    const cassignal& c = GetParam();
    const std::string archive = groupfile({{"big", aleatoire(300000, 22)}, {"b", "b"}});
    ecrirefichier(travail / "x.grp", archive);
    ecrirefichier(travail / "big", "old big");
    ecrirefichier(travail / "new", "new");
    const fichiers avant = contenu(travail);
    const std::vector<std::string> strace{
        "strace", "-f",
        "-o",     "/dev/null",
        "-e",     "trace=copy_file_range",
        "-e",     std::string("inject=copy_file_range:signal=") + c.signal + ":when=1"};
    const resultat r =
        c.extraction ? sheaf({"-x", "x.grp"}, strace) : sheaf({"-u", "x.grp", "new"}, strace);
    EXPECT_EQ(r.status, 128 + c.numero);
    EXPECT_EQ(r.erreurs, "");
    EXPECT_TRUE(contenu(travail) == avant);
}

INSTANTIATE_TEST_SUITE_P(ExtractAndUpdate, Signals,
                         ::testing::Values(cassignal{"ExtractInt", "INT", 2, true},
                                           cassignal{"ExtractTerm", "TERM", 15, true},
                                           cassignal{"ExtractHup", "HUP", 1, true},
                                           cassignal{"UpdateInt", "INT", 2, false},
                                           cassignal{"UpdateTerm", "TERM", 15, false}),
                         [](const auto& info) { return std::string(info.param.nom); });

// An archive that is a FIFO or a folder is refused at once, in every mode.
TEST_F(Reliability, AnArchiveThatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo((travail / "t.grp").c_str(), 0644), 0);
    fs::create_directory(travail / "d.grp");
    ecrirefichier(travail / "f", "f");
    for (const std::string archive : {"t.grp", "d.grp"}) {
        const std::string ligne = "Le fichier " + archive + " n'est pas un fichier ordinaire !!!\n";
        for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-t", archive},
                                                          {"-x", archive},
                                                          {"--check", archive},
                                                          {"-u", archive, "f"},
                                                          {"-d", archive, "f"}}) {
            const resultat r = sheaf(arguments);
            EXPECT_EQ(r.status, 1) << arguments[0] << " " << archive;
            EXPECT_EQ(r.sortie, "");
            EXPECT_EQ(r.erreurs, ligne) << arguments[0] << " " << archive;
        }
        const resultat u = lance(travail, {archive});
        EXPECT_EQ(u.status, 1);
        EXPECT_EQ(u.sortie,
                  std::string(banniere) + "Erreur d'acces au fichier " + archive + " !!! \n");
    }
    EXPECT_EQ(contenu(travail), (fichiers{{"f", "f"}}));
}

// A change made whose report cannot be written says so, and fails.
TEST_F(Reliability, AChangeWhoseReportCannotBeWrittenSaysItWasMade) {
    ecrirefichier(travail / "b", "2");
    const std::string plein = "exec \"$0\" \"$@\" >/dev/full";
    const struct {
        std::vector<std::string> arguments;
        std::vector<membre> apres;
    } cas[] = {{{"-u", "x.grp", "b"}, {{"a", "1"}, {"b", "2"}}},
               {{"-d", "x.grp", "a"}, {}},
               {{"-c", "x.grp", "b"}, {{"b", "2"}}}};
    for (const auto& c : cas) {
        ecrirefichier(travail / "x.grp", groupfile({{"a", "1"}}));
        const resultat r = sheafsh(plein, c.arguments);
        EXPECT_EQ(r.status, 1) << c.arguments[0];
        EXPECT_EQ(r.erreurs,
                  "L'archive x.grp a ete changee, mais son rapport n'a pas pu etre ecrit !!!\n");
        EXPECT_EQ(lirefichier(travail / "x.grp"), groupfile(c.apres)) << c.arguments[0];
    }
}

// Names that no system can extract: refused for packing, errors for the check.
TEST_F(Reliability, NamesNoSystemCanCreate) {
    for (const std::string nom : {"\x01"
                                  "ctl",
                                  "e\x1b[1m"}) {
        ecrirefichier(travail / nom, "x");
        const resultat r = sheaf({"out.grp", nom});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.erreurs,
                  "Nom de membre refuse pour le fichier " + nom + " : octet de controle !!!\n");
        EXPECT_FALSE(fs::exists(travail / "out.grp"));
        fs::remove(travail / nom);
    }
    ecrirefichier(travail / "c.grp", groupfile({{"e\x1b[1m", "x"}, {".", "y"}}));
    const resultat c = sheaf({"--check", "c.grp"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.sortie, "Erreur, entree 1 \"e\x1b[1m\" a l'octet 2 : nom avec un octet de "
                        "controle, que Windows refuse\n"
                        "Erreur, entree 2 \".\" a l'octet 24 : nom refuse a l'extraction sous "
                        "Linux ou Windows\n"
                        "c.grp : 2 erreurs, 0 remarque\n");
}

// Packing a folder reads nothing outside it through a link, unless asked to.
TEST_F(Reliability, ALinkInsideAFolderIsRefusedUnlessDereferenced) {
    ecrirefichier(base / "secret", "secret");
    fs::create_directories(travail / "pk");
    ecrirefichier(travail / "pk" / "a", "a");
    fs::create_symlink("../../secret", travail / "pk" / "leak");
    const resultat r = sheaf({"out.grp", "pk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "Le dossier pk contient le lien leak : une archive ne tient que des "
                         "fichiers du dossier !!!\n");
    EXPECT_FALSE(fs::exists(travail / "out.grp"));
    const resultat d = sheaf({"--dereference", "out.grp", "pk"});
    EXPECT_EQ(d.status, 0) << d.erreurs;
    EXPECT_EQ(lirefichier(travail / "out.grp"), groupfile({{"a", "a"}, {"leak", "secret"}}));
}

// A folder that cannot be written: the message says why.
TEST_F(Reliability, AFolderThatCannotBeWrittenGivesTheReason) {
    if (geteuid() != 0 || std::system("setpriv --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs root and setpriv(1) to run the tool as another user";
    }
    ecrirefichier(travail / "b", "2");
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(chmod(travail.c_str(), 0555), 0);
    const resultat r =
        sheaf({"out.grp", "b"}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.erreurs, "Erreur d'ecriture du fichier out.grp : acces refuse !!!\n");
    chmod(travail.c_str(), 0755);
}

} // namespace
#endif
