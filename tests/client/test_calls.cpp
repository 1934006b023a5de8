// What each call sends and what it copies back, against a fake daemon
// whose replies are written byte by byte at the body offsets.
#include <string.h>

#include <functional>

#include "client_fixture.h"
#include "src/linux/libkvt1_daemon_client/pt2_impl.h"
#include "support/exported_symbols.h"

namespace {

using kvt1test::answer;
using kvt1test::client_fixture;
using kvt1test::fake_answer;
using kvt1test::fake_daemon;
using kvt1test::fake_request;

// Drives the client library's public and internal calls against a scripted fake daemon, then
// checks two sides: the bytes the daemon received and the fields the caller's record ends up with.
// A test passes a script to open(), makes its calls on the shared handle, and reads what was sent
// through last() or the fake's request list. Replies are built by poking values at fixed body
// offsets, so those numbers record the wire layout and must change together with it. Tests on the
// dbmng calls open and end a handle of their own, because the fixture's teardown ends only the
// check session.
class Calls : public client_fixture {
 protected:
  // Answers every URL check with its own body, filled in place.
  static fake_daemon::script_t echo(std::function<void(const fake_request &, std::string &)> fill) {
    // The reply starts as a copy of the request body, so its length and its leading size word
    // already fit the call that sent it, and fill only writes the fields a test cares about.
    // Commands other than 7 and 30 fall through to the fake's default answer.
    return [fill](const fake_request &r) {
      if (r.command != 7 && r.command != 30) return fake_answer{std::string(), false, false};
      std::string b = r.body;
      fill(r, b);
      return fake_answer{fake_daemon::reply(0, 0, b), false, true};
    };
  }
  // Returns a copy, so it stays valid while later calls add requests. At least one request must
  // have been recorded, since back() on an empty list is undefined.
  fake_request last() { return fake->requests().back(); }
};

// Reads in host byte order through memcpy, which avoids an unaligned access. There is no bounds
// check: the caller must know that off + 4 lies within the body, which is why tests assert the
// body size first.
uint32_t u32_at(const std::string &b, size_t off) {
  uint32_t v;
  memcpy(&v, b.data() + off, 4);
  return v;
}

// Runs one table of calls through the same checks. Calls that share command 7 are told apart by
// param2, the body size and, in the 11460-byte body, the variant word.
TEST_F(Calls, RequestShapes) {
  open(echo([](const fake_request &, std::string &) {}));
  category_result2_s r2;
  category_result2_extra_s r2x;
  category_result3_with_matching_info_s r3m;
  category_result3_with_age_rating_s r3a;
  category_result3_rev2_s r3r;
  iab_category_result3_s iab;
  category_result3_with_iab_rev2_s iab2;
  categorize_result_s cat;
  const std::string url = "http://a.example/";
  const struct {
    const char *name;
    std::function<int()> call;
    uint32_t command;
    int param1, param2;
    size_t body;
    int variant;  // -1: no variant field
  } cases[] = {
      {"url2", [&] { return kvt1_check_url2(handle, url.c_str(), 0x100, &r2); }, 7, 0x100, 1, 5984, -1},
      {"url2 extra", [&] { return kvt1_check_url2_extra(handle, url.c_str(), 0x41000000, &r2x); }, 7, 0x41000000, 1,
       5984, -1},
      {"matching info", [&] { return kvt1_check_url3_with_matching_info(handle, url.c_str(), 0x1000001, &r3m); }, 7,
       0x1000001, 4, 11460, 3},
      {"age rating", [&] { return kvt1_check_url3_with_age_rating(handle, url.c_str(), 0x41000000, &r3a); }, 7,
       0x41000000, 2, 11460, 0},
      {"rev2", [&] { return check_url3_rev2_impl(handle, url.c_str(), 0, &r3r); }, 7, 0, 4, 11460, 1},
      {"iab3", [&] { return kvt1_check_iab3(handle, url.c_str(), 0x10000100, &iab); }, 7, 0x10000100, 2, 11460, 0},
      {"iab rev2", [&] { return kvt1_check_url3_with_iab_rev2(handle, url.c_str(), 0x31000000, &iab2); }, 7, 0x31000000,
       4, 11460, 1},
      {"categorize", [&] { return kvt1_categorize(handle, url.c_str(), 0x1103, 0x30000, &cat); }, 30, 0, 0, 17220, -1},
  };
  // The categorize row has to stay last, because the checks after the loop read the newest request
  // and expect its body.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.call(), 0);
    fake_request r = last();
    EXPECT_EQ(r.command, c.command);
    EXPECT_EQ(r.param1, c.param1);
    EXPECT_EQ(r.param2, c.param2);
    // This has to be an ASSERT: the reads below use fixed offsets and would run past a shorter
    // body.
    ASSERT_EQ(r.body.size(), c.body);
    EXPECT_EQ(u32_at(r.body, 0), c.body);
    if (c.variant >= 0) {
      // The variant is the final word of the large body: 11456 + 4 = 11460.
      EXPECT_EQ(u32_at(r.body, 11456), static_cast<uint32_t>(c.variant));
    }
    // The URL's offset depends on the body kind: 52 in the 5984-byte body, 172 in the 11460-byte
    // one and 16 in the categorize body.
    size_t url_at = c.body == 5984 ? 52 : c.body == 11460 ? 172 : 16;
    EXPECT_STREQ(r.body.data() + url_at, url.c_str());
  }
  // Categorize sends 0 for both header parameters; its two options travel inside the body, at
  // offsets 8 and 12.
  fake_request r = last();
  EXPECT_EQ(static_cast<int>(u32_at(r.body, 8)), 0x1103);
  EXPECT_EQ(static_cast<int>(u32_at(r.body, 12)), 0x30000);
}

// The URL slot starts at 16 and the version text at 528, so the slot is 512 bytes: 511 characters
// and a terminator. The 1017-character URL must be cut there, or it would run into the version
// text.
TEST_F(Calls, UrlIsCutTo511AndVersionTextTo127) {
  open(echo([](const fake_request &, std::string &) {}));
  std::string url = "http://a.example/" + std::string(1000, 'p');
  categorize_result_s cat;
  ASSERT_EQ(kvt1_categorize_ip(handle, url.c_str(), std::string(300, 'v').c_str(), 0, 0, &cat), 0);
  fake_request r = last();
  // Building the string from a char pointer stops at the first NUL, so equality also proves that
  // the cut text is terminated.
  EXPECT_EQ(std::string(r.body.data() + 16), url.substr(0, 511));
  EXPECT_EQ(std::string(r.body.data() + 528), std::string(127, 'v'));
  // An empty version text sends the same request as kvt1_categorize.
  ASSERT_EQ(kvt1_categorize_ip(handle, "1.2.3.4", "", 1, 2, &cat), 0);
  // Saved before the next call, because last() then returns the newer request.
  std::string with_empty = last().body;
  ASSERT_EQ(kvt1_categorize(handle, "1.2.3.4", 1, 2, &cat), 0);
  EXPECT_EQ(last().body, with_empty);
}

// Bad arguments must be refused before anything reaches the socket, so each call here has to
// return its code without adding a request.
TEST_F(Calls, ArgumentTestsSendNothing) {
  open(echo([](const fake_request &, std::string &) {}));
  // Counted after open(), so requests made while opening the session do not disturb the comparison
  // at the end.
  size_t before = fake->requests().size();
  category_result3_with_matching_info_s r3m;
  category_result3_with_age_rating_s r3a;
  iab_category_result3_s iab;
  category_result3_with_iab_rev2_s iab2;
  category_result2_s r2;
  categorize_result_s cat;
  // The 0x10000000 bit is refused by the matching-info and age-rating calls but required by
  // kvt1_check_iab3, which therefore fails with option 0. The iab rev2 call refuses that bit on
  // its own, yet accepts 0x31000000 in RequestShapes.
  EXPECT_EQ(kvt1_check_url3_with_matching_info(handle, "u", 0x10000000, &r3m), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_check_url3_with_age_rating(handle, "u", 0x10000000, &r3a), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_check_iab3(handle, "u", 0, &iab), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_check_url3_with_iab_rev2(handle, "u", 0x10000000, &iab2), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_check_url2(handle, nullptr, 0, &r2), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_check_url2(handle, "u", 0, nullptr), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_categorize(nullptr, "u", 0, 0, &cat), KVT1_ERR_BADHANDLE);
  EXPECT_EQ(kvt1_check_dbversion(handle, nullptr, nullptr), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_get_info_list(handle, 0, nullptr, nullptr), KVT1_ERR_INVALIDPARAMETER);
  EXPECT_EQ(kvt1_init(nullptr, nullptr), KVT1_ERR_NOTIMPL);
  EXPECT_EQ(kvt1_check_url3_stat_cachedb(nullptr, 0), KVT1_ERR_NOTIMPL);
  EXPECT_EQ(fake->requests().size(), before);
}

// Only the secondary and security categories depend on option bit 0x1000000; the other fields
// checked here are copied with option 0 as well.
TEST_F(Calls, Check2CopiesWhatItsOptionAsksFor) {
  open(echo([](const fake_request &, std::string &b) {
    fake_daemon::put_i32(b, 8, 1);
    fake_daemon::put_i32(b, 12, 42);
    fake_daemon::put_text(b, 564, std::string(300, 'm'));  // longer than the record's 255
    b[5694] = 0x15;
    // From here the per-item arrays lie 40 bytes apart, room for ten ints each, and the last one
    // ends at 5944 + 40 = 5984, the body size. Each write sets item 0.
    fake_daemon::put_i32(b, 5744, 7);
    fake_daemon::put_i32(b, 5784, 11);
    fake_daemon::put_i32(b, 5824, 5);
    fake_daemon::put_i32(b, 5864, 6);
    fake_daemon::put_i32(b, 5904, 0x203);
    fake_daemon::put_i32(b, 5944, 9);
  }));
  category_result2_extra_s r;
  // The 0x11 fill makes an unwritten int read 0x11111111, which tells a skipped field from one
  // copied as zero.
  memset(&r, 0x11, sizeof r);
  ASSERT_EQ(kvt1_check_url2_extra(handle, "http://a.example/", 0, &r), 0);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.category[0], 42);
  EXPECT_EQ(std::string(r.matched_url[0]), std::string(255, 'm'));
  EXPECT_EQ(r.flag[0], 0x15);
  EXPECT_EQ(r.matched_index[0], 7);
  EXPECT_EQ(r.matched_length[0], 11);
  EXPECT_EQ(r.category_secondary[0], 0x11111111) << "untouched without the multi-category bit";
  EXPECT_EQ(r.reputation[0], 0x203);
  EXPECT_EQ(r.age_rating[0], 9);
  ASSERT_EQ(kvt1_check_url2_extra(handle, "http://a.example/", 0x1000000, &r), 0);
  EXPECT_EQ(r.category_secondary[0], 5);
  EXPECT_EQ(r.category_security[0], 6);
}

// Bit 0x2000000 decides whether the matched texts are copied, and bit 0x1000000 whether the age
// rating is. The three options used, 0x41000000, 0x43000000 and 0x40000000, differ only in those
// two bits.
TEST_F(Calls, Check3MatchingTextsOnlyInHybridMode) {
  open(echo([](const fake_request &, std::string &b) {
    fake_daemon::put_i32(b, 8, 1);
    fake_daemon::put_i32(b, 12, 42);
    b[1084] = 0x3;
    // The length word, not a terminator, ends the domain: 9 characters of "a.example.more" give
    // "a.example".
    fake_daemon::put_i32(b, 1096, 9);
    fake_daemon::put_text(b, 1136, "a.example.more");
    // A length of 600 is more than the 512-byte slot holds and more than the record can take, so
    // the copy must be limited by the record and not by the daemon's number.
    fake_daemon::put_i32(b, 6256, 600);  // beyond the slot: cut to 255
    fake_daemon::put_text(b, 6296, std::string(511, 'p'));
    fake_daemon::put_i32(b, 11416, 18);
  }));
  category_result3_with_age_rating_s r;
  memset(&r, 0, sizeof r);
  ASSERT_EQ(kvt1_check_url3_with_age_rating(handle, "http://a.example/", 0x41000000, &r), 0);
  EXPECT_STREQ(r.matched_domain[0], "");
  EXPECT_EQ(r.age_rating[0], 18);
  ASSERT_EQ(kvt1_check_url3_with_age_rating(handle, "http://a.example/", 0x43000000, &r), 0);
  EXPECT_STREQ(r.matched_domain[0], "a.example");
  EXPECT_EQ(std::string(r.matched_path[0]), std::string(255, 'p'));
  EXPECT_EQ(r.hasmoreflag[0], 0x3);
  // The fake still answers 18, so 77 survives only if the call does not write the field.
  r.age_rating[0] = 77;
  ASSERT_EQ(kvt1_check_url3_with_age_rating(handle, "http://a.example/", 0x40000000, &r), 0);
  EXPECT_EQ(r.age_rating[0], 77) << "untouched without the multi-category bit";
}

// Kept items are packed together, so an index in the result is not the daemon's index: of three
// items, 0 and 2 stay and item 2 becomes entry 1. Each offset below is an array base plus 4 times
// the item number.
TEST_F(Calls, Iab3KeepsOnlyItemsWithAnIabAnswer) {
  open(echo([](const fake_request &, std::string &b) {
    fake_daemon::put_i32(b, 8, 3);
    fake_daemon::put_i32(b, 684 + 0, 101);          // item 0: tier 1
    fake_daemon::put_i32(b, 724 + 4, 55);           // item 1: only tier 2, dropped
    fake_daemon::put_i32(b, 1044 + 8, 4);           // item 2: brand safe
    fake_daemon::put_i32(b, 132 + 8, 0x800 | 0x4);  // item 2's flag
  }));
  iab_category_result3_s r;
  ASSERT_EQ(kvt1_check_iab3(handle, "http://a.example/", 0x10000000, &r), 0);
  EXPECT_EQ(r.count, 2);
  EXPECT_EQ(r.iab_t1_category[0], 101);
  EXPECT_EQ(r.level[0], 0);
  EXPECT_EQ(r.zol_brand_safe[1], 4);
  // Item 2 was sent with flag 0x800 | 0x4. The 0x800 bit comes back as level 1 and is taken out of
  // the flag, which leaves 0x4.
  EXPECT_EQ(r.level[1], 1);
  EXPECT_EQ(r.flag[1], 0x4);
}

// The fake sends just the first five bytes of a reply and closes the connection. The call must
// report the receive failure and leave the caller's record byte for byte as it was.
TEST_F(Calls, FailedCategoriseLeavesTheRecord) {
  open(answer(30, fake_daemon::reply(0).substr(0, 5), true));
  categorize_result_s r;
  memset(&r, 0x22, sizeof r);
  categorize_result_s before = r;
  EXPECT_EQ(kvt1_categorize(handle, "http://a.example/", 0, 0x30000, &r), KVT1_ERR_RECVFAIL);
  EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
}

// A complete reply that carries an error code is not a transport failure: the code itself becomes
// the return value. The 0x33 fill must also be gone, so a caller who ignores the error sees a
// count of 0 and no stale category.
TEST_F(Calls, DaemonCodeIsTheResult) {
  open(answer(7, fake_daemon::reply(KVT1_ERR_INVALIDURL, 0, fake_daemon::body(DEAMON_BODY_CHECK3_SIZE))));
  category_result3_with_matching_info_s r;
  memset(&r, 0x33, sizeof r);
  EXPECT_EQ(kvt1_check_url3_with_matching_info(handle, "::", 0, &r), KVT1_ERR_INVALIDURL);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.category[0], 0);
}

// Sizes include the terminator: "FC:1,SC:2" is 9 characters, so 10 bytes are needed. A null text
// asks for that size; a buffer of 9 is refused and the size passed in stays 9.
TEST_F(Calls, DbversionSizes) {
  std::string b = fake_daemon::body(DEAMON_BODY_DBVERSION_SIZE);
  fake_daemon::put_text(b, 8, "FC:1,SC:2");
  open(answer(6, fake_daemon::reply(0, 0, b)));
  int size = 0;
  ASSERT_EQ(kvt1_check_dbversion(handle, nullptr, &size), 0);
  EXPECT_EQ(size, 10);
  char text[10];
  size = 9;
  EXPECT_EQ(kvt1_check_dbversion(handle, text, &size), KVT1_ERR_BUFFEROVERFLOW);
  EXPECT_EQ(size, 9);
  size = 10;
  ASSERT_EQ(kvt1_check_dbversion(handle, text, &size), 0);
  EXPECT_STREQ(text, "FC:1,SC:2");
}

// The size query, the call with too small an array and the full read must together cost one
// request, so the client has to keep the list after first fetching it.
TEST_F(Calls, InfoListIsAskedOncePerKind) {
  open([](const fake_request &r) {
    if (r.command != 8) return fake_answer{std::string(), false, false};
    if (r.param2 == 5) return fake_answer{fake_daemon::reply(KVT1_ERR_NOTIMPL), false, true};
    std::string b = fake_daemon::body(DEAMON_BODY_INFO_LIST_SIZE);
    fake_daemon::put_i32(b, 8, 3);
    // Ids carry the kind the daemon was asked for, so the values reveal how the public kind was
    // translated: kind 4 gives 400, 401 and 402.
    for (int i = 0; i < 3; ++i) fake_daemon::put_i32(b, 12 + 4 * i, r.param2 * 100 + i);
    return fake_answer{fake_daemon::reply(0, 0, b), false, true};
  });
  int count = 0;
  ASSERT_EQ(kvt1_get_info_list(handle, 3, nullptr, &count), 0);
  EXPECT_EQ(count, 3);
  int ids[3];
  count = 2;
  EXPECT_EQ(kvt1_get_info_list(handle, 3, ids, &count), KVT1_ERR_BUFFEROVERFLOW);
  count = 3;
  ASSERT_EQ(kvt1_get_info_list(handle, 3, ids, &count), 0);
  EXPECT_EQ(ids[0], 400) << "public kind 3 is the daemon's kind 4";
  EXPECT_EQ(ids[2], 402);
  size_t asked = 0;
  // Counted before the kind 2 calls below, which ask the daemon for a different list.
  for (const auto &r : fake->requests()) asked += r.command == 8;
  EXPECT_EQ(asked, 1u);
  // IAB list refused by the daemon: count 0, and no ids for an array.
  count = 5;
  EXPECT_EQ(kvt1_get_info_list(handle, 2, nullptr, &count), 0);
  EXPECT_EQ(count, 0);
  count = 3;
  EXPECT_EQ(kvt1_get_info_list(handle, 2, ids, &count), KVT1_ERR_INTERNAL);
}

// The name slot runs from 8 to 264 and the description slot from 264 to 1288. The description
// fills all its 1024 bytes, so a copy that looked for a terminator would run on into the extra
// text; 1023 characters must come back.
TEST_F(Calls, DetailNameOf255CharactersIsCutTo254) {
  open([](const fake_request &r) {
    if (r.command != 9) return fake_answer{std::string(), false, false};
    if (r.param1 == 404) return fake_answer{fake_daemon::reply(KVT1_RET_CATEGORYNOTFOUND), false, true};
    std::string b = fake_daemon::body(DEAMON_BODY_INFO_DETAIL_SIZE);
    fake_daemon::put_text(b, 8, std::string(255, 'n'));
    fake_daemon::put_text(b, 264, std::string(1024, 'd'));  // no terminator in its slot
    fake_daemon::put_text(b, 1288, "extra");
    return fake_answer{fake_daemon::reply(0, 0, b), false, true};
  });
  category_info_s info;
  memset(&info, 0x44, sizeof info);
  ASSERT_EQ(kvt1_get_info_detail(handle, 0, 1, &info), 0);
  EXPECT_EQ(std::string(info.name), std::string(254, 'n'));
  EXPECT_EQ(std::string(info.description), std::string(1023, 'd'));
  EXPECT_STREQ(info.extra_info, "extra");
  // The same record is reused on purpose: a failed lookup must empty the three texts and not leave
  // the previous category's behind.
  EXPECT_EQ(kvt1_get_info_detail(handle, 0, 404, &info), KVT1_RET_CATEGORYNOTFOUND);
  EXPECT_STREQ(info.name, "");
  EXPECT_STREQ(info.description, "");
  EXPECT_STREQ(info.extra_info, "");
}

// Names are separated by NUL. The payload yields a 5000-character name, "b" and an empty name; the
// tail has no NUL after it and is not counted, hence 3 items.
TEST_F(Calls, OldImageNamesAreKeptWhole) {
  std::string payload = std::string(5000, 'a') + '\0' + "b" + '\0' + '\0' + "tail-without-nul";
  std::string b = fake_daemon::body(static_cast<uint32_t>(8 + payload.size()));
  fake_daemon::put_text(b, 8, payload);
  // Sets up the fake directly because open() would start a check session, while this call needs a
  // dbmng handle.
  fake.reset(new fake_daemon(dir, answer(31, fake_daemon::reply(0, 0, b))));
  HCTE h = nullptr;
  ASSERT_EQ(kvt1_dbmng_begin(fake->conf_path.c_str(), 0, &h), 0);
  list_result_s *list = nullptr;
  ASSERT_EQ(kvt1_dbmng_del_old_mmap(h, 1, &list), 0);
  ASSERT_EQ(list->list_count, 3);
  EXPECT_EQ(list->column_count, 1);
  EXPECT_EQ(std::string(list->items[0]->columns[0]), std::string(5000, 'a'));
  EXPECT_STREQ(list->items[1]->columns[0], "b");
  EXPECT_STREQ(list->items[2]->columns[0], "");
  EXPECT_EQ(fake->requests().back().param1, 1);
  EXPECT_EQ(kvt1_dbmng_free_del_old_mmap(h, list), 0);
  EXPECT_EQ(kvt1_dbmng_free_del_old_mmap(h, nullptr), KVT1_ERR_INVALIDPARAMETER);
  kvt1_dbmng_end(h, 0);
}

// The reply holds one row of twelve 8-byte integers, 96 bytes after the 8-byte start of the body.
// With flag 1 a header row comes first, so the data row sits at index flags and the list has 1 +
// flags rows.
TEST_F(Calls, VersionSetRowsWithAndWithoutHeader) {
  std::string row(96, '\0');
  for (int k = 0; k < 12; ++k) {
    int64_t v = 2024010100 + k;
    memcpy(&row[8 * k], &v, 8);
  }
  std::string b = fake_daemon::body(8 + 96);
  fake_daemon::put_text(b, 8, row);
  open(answer(26, fake_daemon::reply(0, 0, b)));
  for (int flags : {0, 1}) {
    SCOPED_TRACE(flags);
    list_result_s *list = nullptr;
    ASSERT_EQ(kvt1_check_list_cat_versionset(handle, flags, &list), 0);
    ASSERT_EQ(list->list_count, 1 + flags);
    EXPECT_EQ(list->column_count, 12);
    if (flags) {
      EXPECT_STREQ(list->items[0]->columns[1], "CATI");
    }
    EXPECT_STREQ(list->items[flags]->columns[0], "2024010100");
    // A list pointer already set is refused once the daemon has answered.
    list_result_s *again = list;
    EXPECT_EQ(kvt1_check_list_cat_versionset(handle, flags, &again), KVT1_ERR_INVALIDPARAMETER);
    EXPECT_EQ(kvt1_check_free_list_cat_versionset(handle, list), 0);
  }
}

// Option 0 becomes 31 with hybrid on and 15 with it off or empty. With it off, 0x10011 loses the
// bits 0x10010 and is sent as 0x1, but 0xFFFF goes through unchanged in both modes. The "01" row
// shows that the setting is read as a number and not compared with the text "1".
TEST_F(Calls, UpdateOptionIsCorrectedByHybridEnable) {
  const struct {
    const char *hybrid;
    int option, sent;
  } cases[] = {{"1", 0, 31},          {"0", 0, 15},          {"", 0, 15},  {"0", 0x10011, 0x1}, {"1", 0x10011, 0x10011},
               {"0", 0xFFFF, 0xFFFF}, {"1", 0xFFFF, 0xFFFF}, {"01", 0, 31}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.hybrid) + " " + std::to_string(c.option));
    // This local fake hides the fixture's member, so each row gets a new daemon and a request list
    // that starts empty.
    fake_daemon fake(dir, [](const fake_request &r) {
      if (r.command == 12) {
        std::string b = fake_daemon::body(DEAMON_BODY_UPDATE_SIZE);
        // Puts the received option into the reply body, so that the second request can be checked
        // for carrying this body back.
        fake_daemon::put_i32(b, 8, r.param1);
        return fake_answer{fake_daemon::reply(KVT1_ERR_UPDATEFAIL, 6, b), false, true};
      }
      if (r.command == 13) return fake_answer{fake_daemon::reply(KVT1_RET_DL_NONEEDED), false, true};
      return fake_answer{std::string(), false, false};
    });
    // Opening the file truncates it, so the socket name has to be written again. The temporary
    // stream closes at the end of the statement, which puts the text on disk before
    // kvt1_dbmng_begin reads it.
    std::ofstream(fake.conf_path) << "SOCKET_NAME=" << fake.socket_path << "\nHYBRID_ENABLE=" << c.hybrid << "\n";
    HCTE h = nullptr;
    ASSERT_EQ(kvt1_dbmng_begin(fake.conf_path.c_str(), 0, &h), 0);
    EXPECT_EQ(kvt1_dbmng_update(h, c.option), KVT1_RET_DL_NONEEDED) << "the second step's result";
    kvt1_dbmng_end(h, 0);
    auto reqs = fake.requests();
    // The update's two steps are entries 1 and 2; entry 0 was sent earlier, while the handle was
    // being opened.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[1].command, 12u);
    EXPECT_EQ(reqs[1].param1, c.sent);
    // The second step echoes the first reply's values and body.
    EXPECT_EQ(reqs[2].command, 13u);
    EXPECT_EQ(reqs[2].param1, KVT1_ERR_UPDATEFAIL);
    EXPECT_EQ(reqs[2].param2, 6);
    ASSERT_EQ(reqs[2].body.size(), 32u);
    EXPECT_EQ(static_cast<int>(u32_at(reqs[2].body, 8)), c.sent);
  }
}

// Seven bytes hold "status" and its terminator, so the reply text is shortened without an error.
// In the other direction, only the first 16 of the 25 bytes given are sent, which makes a body of
// 8 + 16 = 24.
TEST_F(Calls, ToolCommandTextIsCutToTheCallersBuffer) {
  std::string b = fake_daemon::body(DEAMON_BODY_EXTRA_SIZE);
  fake_daemon::put_text(b, 8, "status text");
  open(answer(19, fake_daemon::reply(0, 0, b)));
  char text[7];
  ASSERT_EQ(check_extra_impl(handle, 2, 0, text, sizeof text), 0);
  EXPECT_STREQ(text, "status");
  EXPECT_EQ(check_extra_impl(handle, 2, 0, nullptr, 5), KVT1_ERR_INVALIDPARAMETER);
  const unsigned char set[] = "2024010101LATEST-and-more";
  ASSERT_EQ(check_extra_for_dyn_impl(handle, 7, 0, set, sizeof set - 1, text, sizeof text), 0);
  fake_request r = fake->requests().back();
  EXPECT_EQ(r.param1, 7);
  ASSERT_EQ(r.body.size(), 24u);
  EXPECT_EQ(r.body.substr(8, 16), "2024010101LATEST");
}

// The shared library exports the public calls and nothing of the code
// linked into it.
TEST(SharedLibrary, ExportsExactlyItsVersionScript) {
  // The helper reports differences as text, so comparing with an empty string prints the offending
  // symbols when the test fails. A new public call has to be added to the map file as well.
  EXPECT_EQ("", kvt1test::exports::mismatch(KVT1_BINARY_DIR "/src/linux/libkvt1_daemon_client/libkvt1_daemon_client.so",
                                            KVT1_SOURCE_DIR "/src/linux/libkvt1_daemon_client/kvt1_daemon_client.map"));
}

}  // namespace
