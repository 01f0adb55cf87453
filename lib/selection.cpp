// Choosing members by names and patterns, as every tool chooses them from its command line:
// over the C face for the members, and the names room for what a choice chooses.
#include "sheaf.h"

#include "names.h"

#include <new>
#include <vector>

namespace libsheaf {
namespace {

// Runs in two passes: the names mark members in taken, then the excludes unmark them and the
// indices left go to chosen in rising order. The caller gives chosen room for count indices and
// unchosen, where wanted, for nnames flags. A bad argument returns before any of the three outputs
// is touched.
template <typename Name_at>
int select_members(std::size_t count, Name_at name_at, const sheaf_selection* selection,
                   std::size_t* chosen, std::size_t* nchosen, int* unchosen) {
    if (!selection || !nchosen || (count > 0 && !chosen) ||
        (selection->nnames > 0 && !selection->names) ||
        (selection->nexcludes > 0 && !selection->excludes)) {
        return SHEAF_EINVAL;
    }
    for (std::size_t k = 0; k < selection->nnames; ++k) {
        if (!selection->names[k]) {
            return SHEAF_EINVAL;
        }
    }
    for (std::size_t k = 0; k < selection->nexcludes; ++k) {
        if (!selection->excludes[k]) {
            return SHEAF_EINVAL;
        }
    }
    try {
        // Each name once: a member's record costs more than its name (its refusal, its bytes).
        std::vector<const char*> names(count);
        for (std::size_t i = 0; i < count; ++i) {
            names[i] = name_at(i);
        }
        // With no names given each member starts out taken, so a selection of excludes alone picks
        // from the whole archive.
        std::vector<bool> taken(count, selection->nnames == 0);
        int status = SHEAF_OK;
        const bool ignore_case = (selection->flags & SHEAF_MATCH_IGNORE_CASE) != 0;
        for (std::size_t k = 0; k < selection->nnames; ++k) {
            bool found = false;
            for (std::size_t i = 0; i < count; ++i) {
                if (chooses(selection->names[k], names[i], ignore_case)) {
                    taken[i] = true;
                    found = true;
                }
            }
            if (unchosen) {
                unchosen[k] = found ? 0 : 1;
            }
            // One name without a member settles the status, but the work goes on. With members a
            // and b and names a and z, where z chooses nothing, the caller gets unchosen {0, 1},
            // chosen {0}, nchosen 1 and SHEAF_ENOTFOUND.
            status = found ? status : SHEAF_ENOTFOUND;
        }
        std::size_t n = 0;
        for (std::size_t i = 0; i < count; ++i) {
            // The first exclude that matches ends the loop through taken[i]. A name whose members
            // are all excluded still counts as found.
            for (std::size_t k = 0; taken[i] && k < selection->nexcludes; ++k) {
                taken[i] = !chooses(selection->excludes[k], names[i], ignore_case);
            }
            if (taken[i]) {
                chosen[n++] = i;
            }
        }
        *nchosen = n;
        return status;
    } catch (const std::bad_alloc&) {
        return SHEAF_ENOMEM;
    }
}

} // namespace
} // namespace libsheaf

extern "C" {

int sheaf_select(const sheaf* archive, const sheaf_selection* selection, size_t* chosen,
                 size_t* nchosen, int* unchosen) {
    // A null archive would otherwise count as one with no members.
    if (!archive) {
        return SHEAF_EINVAL;
    }
    return libsheaf::select_members(
        sheaf_count(archive),
        [archive](std::size_t i) {
            sheaf_member m;
            // The status can be ignored, as i is below the count. The name points into the
            // archive, not into m, so it outlives this call.
            sheaf_member_at(archive, i, &m);
            return m.name;
        },
        selection, chosen, nchosen, unchosen);
}

int sheaf_writer_select(const sheaf_writer* writer, const sheaf_selection* selection,
                        size_t* chosen, size_t* nchosen, int* unchosen) {
    if (!writer) {
        return SHEAF_EINVAL;
    }
    return libsheaf::select_members(
        sheaf_writer_count(writer),
        [writer](std::size_t i) { return sheaf_writer_name_at(writer, i); }, selection, chosen,
        nchosen, unchosen);
}

} // extern "C"
