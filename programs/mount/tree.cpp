// The tree: what the archive's members make of a folder, built once at mount time, and the
// node helpers every room uses.

#include "mount.h"

namespace sheafmount {

bool is_folder(const node& x) {
    return x.folder >= 0;
}

std::string_view name_of(const mount_state& state, const node& x) {
    return std::string_view(state.names).substr(x.name_start, x.name_length);
}

std::vector<std::uint32_t>& children_of(mount_state& state, const node& folder) {
    return state.children[static_cast<std::size_t>(folder.folder)];
}

const std::vector<std::uint32_t>& children_of(const mount_state& state, const node& folder) {
    return state.children[static_cast<std::size_t>(folder.folder)];
}

mount_state& state_of(fuse_req_t req) {
    return *static_cast<mount_state*>(fuse_req_userdata(req));
}

// A writable mount's state held for the request; nothing for a read-only one, which never
// changes.
std::unique_lock<std::mutex> hold(mount_state& state) {
    return state.writable ? std::unique_lock<std::mutex>(state.writable->guard)
                          : std::unique_lock<std::mutex>();
}

// The node of an inode number the kernel gives, or nullptr.
const node* node_of(const mount_state& state, fuse_ino_t ino) {
    return ino >= 1 && ino <= state.nodes.size() ? &state.nodes[ino - 1] : nullptr;
}

// The child of folder named name, or -1.
long child_of(const mount_state& state, const node& folder, std::string_view name) {
    const std::vector<std::uint32_t>& entries = children_of(state, folder);
    const auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                        [&](std::uint32_t i, std::string_view wanted) {
                                            return name_of(state, state.nodes[i]) < wanted;
                                        });
    return found != entries.end() && name_of(state, state.nodes[*found]) == name
               ? static_cast<long>(*found)
               : -1;
}

std::uint32_t add_node(mount_state& state, std::string_view name, bool folder) {
    node x;
    x.name_start = static_cast<std::uint32_t>(state.names.size());
    x.name_length = static_cast<std::uint32_t>(name.size());
    state.names += name;
    if (folder) {
        x.folder = static_cast<std::int32_t>(state.children.size());
        state.children.emplace_back();
    }
    state.nodes.push_back(x);
    return static_cast<std::uint32_t>(state.nodes.size() - 1);
}

// What the tree is built with, besides the tree. The paths are views of the members' names,
// which the archive's handle keeps: it stays open while the tree is built.
struct tree_builder {
    mount_state& state;
    bool terminal; // standard error is one: the names left out are shown safely
    // Every path made so far, as the member names spell it, to its node.
    std::unordered_map<std::string_view, std::uint32_t> node_by_path;
    // Paths that no name spells as they are ("a//b" is "a/b"), kept here.
    std::deque<std::string> normalised_paths;
    // The components of the member being placed.
    std::vector<std::string_view> components;
};

// Each member left out is named once on standard error.
void leave_out(const tree_builder& builder, const char* name, const char* reason) {
    builder.state.partial = true;
    std::fprintf(stderr, "Membre %s laisse de cote : %s !!!\n",
                 displayable(name, builder.terminal).c_str(), reason);
}

// The components of name into components, empty ones and "." dropped as extraction drops
// them; false for a folder's name (one that ends in a dropped component, or has none).
// as_spelled: the name spells its path as it is, nothing dropped.
bool split_name(std::string_view name, std::vector<std::string_view>& components,
                bool& as_spelled) {
    components.clear();
    as_spelled = true;
    bool last_dropped = false;
    for (;;) {
        const std::size_t cut = name.find('/');
        const std::string_view component = name.substr(0, cut);
        last_dropped = component.empty() || component == ".";
        if (last_dropped) {
            as_spelled = false;
        } else {
            components.push_back(component);
        }
        if (cut == std::string_view::npos) {
            break;
        }
        name = name.substr(cut + 1);
    }
    return !last_dropped && !components.empty();
}

// The path that the components spell, one '/' between each, kept for as long as the builder.
std::string_view normalised_path(tree_builder& builder) {
    builder.state.partial = true;
    std::string path;
    for (const std::string_view component : builder.components) {
        path += (path.empty() ? "" : "/") + std::string(component);
    }
    builder.normalised_paths.push_back(std::move(path));
    return builder.normalised_paths.back();
}

// A new node named name, at path, in folder parent.
std::uint32_t add_child(tree_builder& builder, std::uint32_t parent, std::string_view path,
                        std::string_view name, bool folder) {
    const std::uint32_t child = add_node(builder.state, name, folder);
    children_of(builder.state, builder.state.nodes[parent]).push_back(child);
    builder.node_by_path.emplace(path, child);
    return child;
}

// The folder that the file at path goes in, each folder on the way made where it is missing;
// nothing when a file stands where one of them would.
std::optional<std::uint32_t> make_folders(tree_builder& builder, std::string_view path) {
    const std::vector<std::string_view>& components = builder.components;
    std::uint32_t folder = 0;
    std::size_t end = 0;
    for (std::size_t k = 0; k + 1 < components.size(); ++k) {
        end += components[k].size() + (k > 0 ? 1 : 0);
        const std::string_view folder_path = path.substr(0, end);
        const auto found = builder.node_by_path.find(folder_path);
        if (found == builder.node_by_path.end()) {
            folder = add_child(builder, folder, folder_path, components[k], true);
        } else if (is_folder(builder.state.nodes[found->second])) {
            folder = found->second;
        } else {
            return std::nullopt;
        }
    }
    return folder;
}

// The member as the file at path in folder: why it cannot be, or nullptr once it is. A later
// member of a path takes the earlier one's node, whose name is the same.
const char* place_file(tree_builder& builder, std::uint32_t folder, std::string_view path,
                       const sheaf_member& member) {
    const auto found = builder.node_by_path.find(path);
    std::uint32_t file = 0;
    if (found == builder.node_by_path.end()) {
        file = add_child(builder, folder, path, builder.components.back(), false);
    } else if (is_folder(builder.state.nodes[found->second])) {
        return "un dossier porte son nom";
    } else {
        file = found->second;
    }
    builder.state.nodes[file].offset = member.offset;
    builder.state.nodes[file].present = member.present;
    return nullptr;
}

// Why the member is left out, or nullptr once it is in the tree: a name that extraction
// refuses, a wrapped size, a folder's name, a file on the way to it or a folder of its name.
const char* add_member(tree_builder& builder, const sheaf_member& member, bool wrapped) {
    if (member.refused) {
        return "nom refuse a l'extraction";
    }
    if (wrapped) {
        return "taille repliee";
    }
    bool as_spelled = true;
    if (!split_name(member.name, builder.components, as_spelled)) {
        return "nom de dossier";
    }
    const std::string_view path = as_spelled ? member.name : normalised_path(builder);
    const std::optional<std::uint32_t> folder = make_folders(builder, path);
    if (!folder) {
        return "un fichier se trouve sur son chemin";
    }
    return place_file(builder, *folder, path, member);
}

// Looked up by name: each folder's entries in byte order.
void sort_children(mount_state& state) {
    for (std::vector<std::uint32_t>& entries : state.children) {
        std::sort(entries.begin(), entries.end(), [&](std::uint32_t x, std::uint32_t y) {
            return name_of(state, state.nodes[x]) < name_of(state, state.nodes[y]);
        });
        entries.shrink_to_fit();
    }
}

// What sheaf -x leaves in an empty folder, and the folders on the way of names with '/',
// which it does not make; a later member of a name replaces an earlier one, as there. The
// archive's handle must stay open meanwhile: the paths looked up are views of its names.
void build_tree(const sheaf* archive, mount_state& state) {
    const std::size_t count = sheaf_count(archive);
    tree_builder builder{state, is_terminal(stderr), {}, {}, {}};
    state.nodes.reserve(count + 1);
    builder.node_by_path.reserve(count + 1);
    add_node(state, "", true);
    builder.node_by_path.emplace("", 0);
    for (std::size_t i = 0; i < count; ++i) {
        sheaf_member member;
        sheaf_member_at(archive, i, &member);
        if (const char* reason =
                add_member(builder, member, sheaf_member_wrapped(archive, i) != 0)) {
            leave_out(builder, member.name, reason);
        }
    }
    sort_children(state);
    state.nodes.shrink_to_fit();
    state.names.shrink_to_fit();
}

} // namespace sheafmount
