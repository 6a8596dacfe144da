// Which test names lead to one file: the symbolic links among them and
// where they end, the files mounted at them, and the files that other names
// may lead to, each told by the system from the file itself; compared by
// where they lead.

#include "names.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <tuple>
#include <vector>

namespace rungen {
namespace {

// Where a name leads: a regular file, or a name in a folder where there is
// nothing yet, which a run would make.
struct place {
  file_id file;
  file_id folder;
  std::string name;
};

auto order_of(const place& p) {
  return std::tie(p.file.known, p.file.volume, p.file.number, p.folder.volume,
                  p.folder.number, p.name);
}

// A test name and where it leads: the links, the names a file is mounted
// at, and the names of the files that more than one test name leads to.
struct member {
  place where;
  test_name of;
};

auto order_of(const member& m) {
  return std::tuple_cat(order_of(m.where), std::tie(m.of.test, m.of.answer));
}

std::vector<member> members;

auto order_of(const test_name& t) { return std::tie(t.test, t.answer); }

// Each test name that is a link, or that a file is mounted at, with the
// file it led to, sorted by name: met leading elsewhere now, it is looked
// at again.
struct led_to {
  test_name of;
  file_id file;
  bool mounted;
  std::uint64_t names;  // how many names the file had
};
std::vector<led_to> known_names;

// The files at test names that other names lead to, by identity alone: a
// backup made with cp -al gives every test's files another name, so each is
// kept in 8 bytes where it is on the filesystem of the first one kept, in
// room made at once for as many as the last listing had names of regular
// files, so that it is not copied as it grows. Sorted once a look has kept
// them all. Where the listing's numbers are the files' own, every regular
// file at a test name is kept by its number, and no file need be asked but
// those listed alike; they are let go of for the run where a file met at
// its own name is not listed by its number.
std::vector<std::uint64_t> numbers;
bool by_listed_numbers = true;
bool kept_by_listed_numbers = false;
std::uint64_t numbers_volume = 0;
std::size_t regular_names_listed = 0;
std::vector<file_id> elsewhere;  // on other filesystems
// Without a notice of changes, a look at a file of other names holds only
// while it has as many names as it had then: a name another program makes
// for it adds one. Most have two, a test's and a backup's, so only the
// counts of those with more are kept.
constexpr std::uint64_t kUsualNames = 2;
struct counted {
  std::uint64_t number;
  std::uint64_t names;
};
std::vector<counted> unusual_counts;
std::size_t links_to_shared_files = 0;
// The files that the links end at, whose other names at test names only a
// second listing finds.
std::vector<file_id> link_ends;

// Two names of one file, for the test of the first: the test's own pair
// first, then its input's, then its answer's.
struct pair_found {
  std::int64_t test;
  int rank;
  test_name name;
  test_name other;
};
std::vector<pair_found> pairs;
// Those of the look made when the run starts, which were there before the
// run touched anything.
std::vector<pair_found> first_pairs;

std::int64_t highest = 0;
// Whether the last look took the facts of every test name, and not only of
// its links and mounts; whether the first one did.
bool every_name_seen = false;
bool first_look_whole = false;
// Whether the system has told of a change since the first look.
bool seen_changed = false;

void keep(const file_id& id, std::uint64_t names) {
  if (numbers.empty() && elsewhere.empty()) {
    numbers_volume = id.volume;
    numbers.reserve(regular_names_listed);
  }
  if (id.volume == numbers_volume) {
    numbers.push_back(id.number);
    if (!changes_told() && names != kUsualNames) {
      unusual_counts.push_back({id.number, names});
    }
  } else {
    elsewhere.push_back(id);
  }
}

bool kept(const file_id& id) {
  return id.known && (id.volume == numbers_volume
                          ? std::binary_search(numbers.begin(), numbers.end(), id.number)
                          : std::binary_search(elsewhere.begin(), elsewhere.end(), id,
                                               [](const file_id& a, const file_id& b) {
                                                 return std::tie(a.volume, a.number) <
                                                        std::tie(b.volume, b.number);
                                               }));
}

// How many names the file kept as `id` had when the folder was last looked
// at, where that was kept; else 0.
std::uint64_t names_then(const file_id& id) {
  if (!kept(id) || id.volume != numbers_volume) {
    return 0;
  }
  const auto at = std::lower_bound(
      unusual_counts.begin(), unusual_counts.end(), id.number,
      [](const counted& c, std::uint64_t number) { return c.number < number; });
  return at != unusual_counts.end() && at->number == id.number ? at->names : kUsualNames;
}

void add_pair(const member& m, const member& other) {
  const bool own = other.of.test == m.of.test;
  // Of the test's own pair, the answer's name is the one refused.
  const member& first = own && !m.of.answer ? other : m;
  const member& second = own && !m.of.answer ? m : other;
  pairs.push_back({m.of.test, own ? 0 : m.of.answer ? 2 : 1, first.of, second.of});
}

// For each name of a group that leads to one place, its names apart and
// sorted by test: the other name of its own test where that is there, next
// to it, else the first of another test.
void pair_up(std::vector<member>::const_iterator first,
             std::vector<member>::const_iterator last) {
  const auto another_test = std::find_if(
      first, last, [&](const member& n) { return n.of.test != first->of.test; });
  for (auto m = first; m != last; ++m) {
    const bool own_before = m != first && (m - 1)->of.test == m->of.test;
    const bool own_after = m + 1 != last && (m + 1)->of.test == m->of.test;
    const auto other = m->of.test != first->of.test ? first : another_test;
    if (own_before || own_after) {
      add_pair(*m, own_before ? *(m - 1) : *(m + 1));
    } else if (other != last) {
      add_pair(*m, *other);
    }
  }
}

// Where the symbolic link at test name `of` ends, as a member, with the test
// name it ends at, where it ends at one in this folder: by its name,
// whether or not anything is there yet. True where the file there may have
// other names, which only a look at every name finds.
bool add_link(const char* name, test_name of) {
  const link_end end = end_of_link(name);
  known_names.push_back({of, end.file.id, false, end.file.names});
  if (!end.file.id.known && !end.folder.known) {
    return false;
  }
  const place where = end.file.id.known ? place{end.file.id, {}, {}}
                                        : place{{}, end.folder, std::string(end.name)};
  members.push_back({where, of});
  if (const test_name at = parse_test_name(end.name); end.in_working_folder && at.test) {
    members.push_back({where, at});
  }
  if (end.file.more_names()) {
    ++links_to_shared_files;
    link_ends.push_back(end.file.id);
  }
  return end.file.more_names() || end.file.mounted;
}

// Lists the folder: its links and the names a file is mounted at, and
// where `every_name`, the regular files at test names that other names may
// lead to, and those that are `also`. Where a file is met at two test
// names, or at one and at a link's end, or is mounted at one, the folder is
// listed once more for the names of that file.
void look(bool every_name, const file_id& also) {
  members.clear();
  known_names.clear();
  numbers.clear();
  elsewhere.clear();
  unusual_counts.clear();
  pairs.clear();
  highest = 0;
  links_to_shared_files = 0;
  link_ends.clear();
  kept_by_listed_numbers = false;
  bool ends_shared = false;
  std::vector<file_id> wanted;
  std::size_t regular_names = 0;
  rewind_folder(false);
  for (folder_entry entry; next_entry(entry);) {
    const test_name of = parse_test_name(entry.name);
    if (of.test == 0) {
      continue;
    }
    highest = std::max(highest, of.test);
    if (entry.kind == entry_kind::link) {
      ends_shared = add_link(entry.name, of) || ends_shared;
      continue;
    }
    regular_names += entry.kind == entry_kind::regular ? 1 : 0;
    if (entry.kind != entry_kind::regular ||
        !(every_name || entry.mounted || entry.listed_alike)) {
      continue;
    }
    // Without a notice of changes, every look asks the files themselves how
    // many names they have.
    if (entry.number.known && by_listed_numbers && changes_told() &&
        !entry.listed_alike) {
      keep(entry.number, kUsualNames);
      kept_by_listed_numbers = true;
      if (same_file(entry.number, also)) {
        members.push_back({{entry.number, {}, {}}, of});
      }
      continue;
    }
    const file_facts f = facts_of_entry(entry.name);
    if (!f.id.known) {
      continue;
    }
    if (f.more_names()) {
      keep(f.id, f.names);
    }
    if (f.mounted || entry.mounted) {
      members.push_back({{f.id, {}, {}}, of});
      known_names.push_back({of, f.id, true, f.names});
      wanted.push_back(f.id);
    } else if (entry.listed_alike || same_file(f.id, also)) {
      members.push_back({{f.id, {}, {}}, of});
    }
  }
  regular_names_listed = regular_names;
  if (ends_shared && !every_name) {
    look(true, also);
    return;
  }
  std::sort(numbers.begin(), numbers.end());
  std::sort(unusual_counts.begin(), unusual_counts.end(),
            [](const counted& a, const counted& b) { return a.number < b.number; });
  const auto by_identity = [](const file_id& a, const file_id& b) {
    return std::tie(a.volume, a.number) < std::tie(b.volume, b.number);
  };
  std::sort(elsewhere.begin(), elsewhere.end(), by_identity);
  for (auto at = std::adjacent_find(numbers.begin(), numbers.end()); at != numbers.end();
       at = std::adjacent_find(at + 1, numbers.end())) {
    wanted.push_back({true, numbers_volume, *at});
  }
  const auto one = [](const file_id& a, const file_id& b) { return same_file(a, b); };
  for (auto at = std::adjacent_find(elsewhere.begin(), elsewhere.end(), one);
       at != elsewhere.end(); at = std::adjacent_find(at + 1, elsewhere.end(), one)) {
    wanted.push_back(*at);
  }
  for (const file_id& end : link_ends) {
    if (kept(end)) {
      wanted.push_back(end);
    }
  }
  if (!wanted.empty()) {
    std::sort(wanted.begin(), wanted.end(), by_identity);
    rewind_folder(true);
    for (folder_entry entry; next_entry(entry);) {
      const test_name of = parse_test_name(entry.name);
      // The files themselves tell which are one; a number listed tells only
      // which to ask.
      if (of.test == 0 || entry.kind != entry_kind::regular ||
          (entry.number.known && kept_by_listed_numbers &&
           !std::binary_search(wanted.begin(), wanted.end(), entry.number,
                               by_identity))) {
        continue;
      }
      const file_facts f = facts_of_entry(entry.name);
      if (f.id.known &&
          std::binary_search(wanted.begin(), wanted.end(), f.id, by_identity)) {
        members.push_back({{f.id, {}, {}}, of});
      }
    }
  }
  std::sort(members.begin(), members.end(),
            [](const member& a, const member& b) { return order_of(a) < order_of(b); });
  // A name met twice, as a link and as where another link ends, is one name.
  members.erase(std::unique(members.begin(), members.end(),
                            [](const member& a, const member& b) {
                              return order_of(a) == order_of(b);
                            }),
                members.end());
  for (auto first = members.begin(); first != members.end();) {
    auto last = std::find_if(first, members.end(), [&](const member& m) {
      return order_of(m.where) != order_of(first->where);
    });
    pair_up(first, last);
    first = last;
  }
  std::sort(pairs.begin(), pairs.end(), [](const pair_found& a, const pair_found& b) {
    return std::tie(a.test, a.rank) < std::tie(b.test, b.rank);
  });
  std::sort(known_names.begin(), known_names.end(), [](const led_to& a, const led_to& b) {
    return order_of(a.of) < order_of(b.of);
  });
  every_name_seen = every_name;
}

// What the test name `of` led to when the folder was looked at, as a link
// or as a name that a file is mounted at; null where it was neither.
const led_to* known_name(test_name of) {
  const auto at = std::lower_bound(
      known_names.begin(), known_names.end(), of,
      [](const led_to& n, const test_name& t) { return order_of(n.of) < order_of(t); });
  return at != known_names.end() && order_of(at->of) == order_of(of) ? &*at : nullptr;
}

// Whether `f`, opened at test name `name`, is as the last look saw it there:
// a file this run just made, or one the name led to then, with as many
// names where the system tells of no change.
bool as_last_seen(std::string_view name, const output& f) {
  if (f.created) {
    return true;
  }
  const bool by_count = !changes_told();
  if (f.linked || f.facts.mounted) {
    const led_to* const known = known_name(parse_test_name(name));
    return known != nullptr && same_file(known->file, f.facts.id) &&
           (!by_count || known->names == f.facts.names);
  }
  return kept(f.facts.id) && (!by_count || names_then(f.facts.id) == f.facts.names);
}

// Whether test k's name, input or `answer`, leads now elsewhere than to
// `held`, the file the run opened there.
bool leads_elsewhere(std::int64_t k, bool answer, const file_id& held) {
  char name[kNameMax];
  const file_facts now = facts_at(write_test_name({k, answer}, name).data());
  return now.id.known != held.known || (held.known && !same_file(now.id, held));
}

// A pair that the first look did not find was made while the run went
// where that look saw every name, or where the system has told of a change
// since: else it was there, unseen.
bool made_meanwhile(const pair_found& p) {
  const bool there_first =
      std::any_of(first_pairs.begin(), first_pairs.end(), [&](const pair_found& q) {
        return order_of(q.name) == order_of(p.name) &&
               order_of(q.other) == order_of(p.other);
      });
  return !there_first && (first_look_whole || seen_changed);
}

// Whether the system tells of a change since the last look; noted for
// whether a pair found from now on may have been made meanwhile.
bool changed_since_last_look() {
  const bool changed = folder_changed();
  seen_changed = seen_changed || changed;
  return changed;
}

}  // namespace

test_name parse_test_name(std::string_view name) {
  std::int64_t k = 0;
  const char* const end = name.data() + name.size();
  if (name.size() < 2 || name[0] != '.' || name[1] == '0') return {};
  const auto [rest, error] = std::from_chars(name.data() + 1, end, k);
  const std::string_view suffix(rest, static_cast<std::size_t>(end - rest));
  if (error != std::errc() || k <= 0 || (suffix != ".in" && suffix != ".out")) return {};
  return {k, suffix == ".out"};
}

bool is_test_name(std::string_view name) { return parse_test_name(name).test != 0; }

std::string_view write_test_name(test_name of, char* to) {
  const std::string_view suffix = of.answer ? ".out" : ".in";
  to[0] = '.';
  char* end = std::to_chars(to + 1, to + kNameMax - suffix.size() - 1, of.test).ptr;
  end = std::copy(suffix.begin(), suffix.end(), end);
  *end = '\0';
  return {to, static_cast<std::size_t>(end - to)};
}

// Without a notice of changes, a pair found later cannot be told from one
// that was there all along unless the first look saw every name.
// That first look at every name is made once the folder has been listed,
// so that room for what it keeps is made at once.
void look_at_folder() {
  look(false, {});
  if (!changes_told() && !every_name_seen) {
    look(true, {});
  }
  first_pairs = pairs;
  first_look_whole = every_name_seen;
}

std::int64_t highest_test_named() { return highest; }

two_names one_file_of(std::int64_t k) {
  static char name[kNameMax];
  static char other[kNameMax];
  const auto at =
      std::lower_bound(pairs.begin(), pairs.end(), k,
                       [](const pair_found& p, std::int64_t t) { return p.test < t; });
  if (at == pairs.end() || at->test != k) {
    return {};
  }
  const led_to* const known = known_name(at->name);
  return {write_test_name(at->name, name),
          write_test_name(at->other, other),
          at->name.answer ? kAnswer : kInput,
          at->other.test != k ? at->other.test : 0,
          made_meanwhile(*at),
          known != nullptr && known->mounted};
}

two_names one_file_with(std::int64_t k, std::string_view name, const output& f,
                        bool notice_read) {
  const bool every_name = f.facts.more_names() || f.facts.mounted;
  // A file this run just made at the end of a link is new: only a link made
  // to it since by another's hand can lead there too, which is told.
  const bool known =
      f.created || (as_last_seen(name, f) && (every_name_seen || !every_name));
  // Without a notice, nothing tells of a change but the file itself.
  const bool changed = changes_told() && !notice_read && changed_since_last_look();
  if (changed || !known) {
    look(every_name || every_name_seen, f.facts.id);
  }
  // A file at its own name that its listing numbers otherwise: the numbers
  // listed are not the files' here.
  if (kept_by_listed_numbers && !f.linked && !f.facts.mounted && !f.created &&
      !kept(f.facts.id)) {
    by_listed_numbers = false;
    look(true, f.facts.id);
  }
  return one_file_of(k);
}

two_names one_file_now(std::int64_t k, const file_id& input, const file_id& answer) {
  // Without a notice, a look at every name after each wait would make a
  // run fed a length at a time cost as the square of its tests: the mount
  // table is asked, and the test's own names where they lead.
  const bool changed = changed_since_last_look() ||
                       (!changes_told() && (leads_elsewhere(k, false, input) ||
                                            leads_elsewhere(k, true, answer)));
  if (changed) {
    look(every_name_seen, {});
  }
  return one_file_of(k);
}

bool second_name_untold(const output& f) {
  if (!f.facts.more_names() || how_second_names_are_told() == second_names::told) {
    return false;
  }
  if (!every_name_seen) {
    look(true, f.facts.id);
  }
  // Its own name is among them: where it is a link, as a link to a file of
  // other names; else as such a file.
  const std::size_t all = numbers.size() + elsewhere.size() + links_to_shared_files;
  const bool own = f.linked ? links_to_shared_files > 0 : kept(f.facts.id);
  return all > (own ? 1u : 0u);
}

}  // namespace rungen
