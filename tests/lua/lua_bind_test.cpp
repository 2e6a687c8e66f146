/*
 * Runs short Lua chunks against C++ types bound to Lua and checks the reply's status and text.
 * Tables of chunk and expected text drive the parameterized suites for errors, conversions and
 * finalized owners; the other tests run longer scenarios. Within a test, Lua globals set by one
 * run call are still there for the next, so a chunk can leave an object behind for later checks.
 * The C++ counters of live objects and calls are static, so tests compare them with a value read
 * beforehand and not with zero.
 */
#include "lua_fixture.hpp"

#include <gmock/gmock.h>

namespace {

using lua_test::lua_fixture;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace texts = QTX::veltra::lua_bind::texts;

// A chunk and what it must give (a reply text or an error message).
struct chunk_expectation {
    const char* chunk;
    // For errors this is the message or a part of it, without the traceback. For conversions it is
    // the whole reply, in which a newline follows the returned value.
    const char* expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the struct. A failing case is then shown by its Lua source instead of the bytes of two
// pointers.
void PrintTo(const chunk_expectation& c, std::ostream* out) {
    *out << c.chunk;
}

// Expects the chunk to fail with exactly this message (ahead of the traceback).
void expect_error(const lua_test::reply& r, const std::string& message) {
    EXPECT_EQ(r.status, 1);
    // The prefix match pins the message at both ends: no chunk position may come before it, and
    // the traceback heading must follow on the next line. A longer message that merely begins with
    // the expected text fails.
    EXPECT_THAT(r.text, StartsWith(message + "\nstack traceback:")) << r.text;
}

class fixed_error_test : public lua_fixture,
                         public ::testing::WithParamInterface<chunk_expectation> {};

TEST_P(fixed_error_test, raises_the_exact_text) {
    const lua_test::reply r = run(GetParam().chunk);
    expect_error(r, GetParam().expected);
}

// Writing to an unknown name and writing to a method's name give the same text, while read-only
// fields and read-only properties have separate ones. The two failing pick calls differ in cause:
// pick(1) passes a type that no overload takes, and pick(make_probe(1), 2) passes one argument too
// many.
INSTANTIATE_TEST_SUITE_P(
    texts, fixed_error_test,
    ::testing::Values(chunk_expectation{"make_probe(1).key = 5", texts::readonly_variable},
                      chunk_expectation{"make_probe(1).tag = 'x'", texts::readonly_property},
                      chunk_expectation{"make_probe(1).nothing = 1", texts::no_new_index},
                      chunk_expectation{"make_probe(1).add = 1", texts::no_new_index},
                      chunk_expectation{"probe.new()", texts::not_constructible},
                      chunk_expectation{"make_probe(1):new()", texts::not_constructible},
                      chunk_expectation{"item_list.new()", texts::not_constructible},
                      chunk_expectation{"pick(1)", texts::no_matching_function},
                      chunk_expectation{"pick(make_probe(1), 2)", texts::no_matching_function},
                      chunk_expectation{"fail_standard()", "standard failure"},
                      chunk_expectation{"fail_other()", texts::unknown_exception},
                      chunk_expectation{"make_probe(1).label(make_item('x', 1), 'a')",
                                        "bad argument #1 (probe expected, got userdata)"}));

// A function whose result is an object pushes the result's slots before it reads its arguments:
// what the caller left out is still no value.
INSTANTIATE_TEST_SUITE_P(
    omitted_arguments, fixed_error_test,
    ::testing::Values(
        chunk_expectation{"copy_item()", "bad argument #1 (item expected, got no value)"},
        chunk_expectation{"copy_item(nil)", "bad argument #1 (item expected, got nil)"},
        chunk_expectation{"make_list(1).list()",
                          "bad argument #1 (item_list expected, got no value)"},
        chunk_expectation{"make_list(1).items:find()",
                          "bad argument #2 (item expected, got no value)"}));

TEST_F(lua_fixture, refused_writes_leave_the_object_unchanged) {
    // The pcall wrappers swallow both errors so that the chunk goes on to read the object it
    // failed to write. The reply then holds the values make_probe(3) gave: key 0, tag "probe 3"
    // and number 3.
    EXPECT_EQ(run("p = make_probe(3) pcall(function() p.key = 9 end) "
                  "pcall(function() p.tag = 'x' end) return p.key, p.tag, p.number")
                  .text,
              "0\nprobe 3\n3\n");
}

TEST_F(lua_fixture, properties_and_methods) {
    // Lua evaluates the returned expressions from left to right, so number is read as 2, add(5)
    // returns 7, and the next read of number sees the 7 that add stored. Reading an unknown name
    // gives nil, although writing to one raises an error.
    EXPECT_EQ(run("p = make_probe(2) p.text = 'hi' p.ratio = 0.25 "
                  "return p.number, p.text, p.ratio, p.tag, p:add(5), p.number, p:label('> '), "
                  "p.missing")
                  .text,
              "2\nhi\n0.25\nprobe 2\n7\n7\n> hi\nnil\n");
}

TEST_F(lua_fixture, method_called_with_a_dot_touches_nothing) {
    const int calls = lua_test::probe::calls;
    // With a dot, the 5 lands in the place of the object, so the check of argument 1 must refuse
    // it before the bound method is entered. The unchanged call counter and the number still at 1
    // show that it was.
    const lua_test::reply r = run("p = make_probe(1) p.add(5)");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.text, HasSubstr("bad argument #1 (probe expected, got number)"));
    EXPECT_EQ(lua_test::probe::calls, calls);
    EXPECT_EQ(run("return p.number").text, "1\n");
}

TEST_F(lua_fixture, tostring_uses_the_json_printer_and_equality_is_identity) {
    // The quote inside the text must come out escaped, as the printer does for JSON strings. The
    // second chunk builds two probes with the same contents, which compare unequal; an object
    // equals itself.
    EXPECT_EQ(run("p = make_probe(4) p.text = 'q\"' return tostring(p)").text,
              "{\"number\": 4, \"text\": \"q\\\"\"}\n");
    EXPECT_EQ(run("a = make_probe(1) b = make_probe(1) return a == b, a == a").text,
              "false\ntrue\n");
}

class conversion_test : public lua_fixture,
                        public ::testing::WithParamInterface<chunk_expectation> {};

TEST_P(conversion_test, converts_as_scripts_expect) {
    // The leading = in these chunks makes the expression's value the reply, as return would.
    const lua_test::reply r = run(GetParam().chunk);
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(r.text, GetParam().expected);
}

// In Lua 2^40 is a float, and | 0 turns the sum into the integer 1099511627781 before the call.
// Rounding takes halves away from zero, so -2.5 becomes -3. Wrapping to 32 bits would turn
// 4294967297 into 1, where clamping gives 2147483647. NaN becomes 0. The number 0 counts as true
// because Lua treats just nil and false as false.
INSTANTIATE_TEST_SUITE_P(
    values, conversion_test,
    ::testing::Values(
        // 64-bit integers pass whole, the unsigned ones as their bits.
        chunk_expectation{"=echo_u64(2^40 + 5 | 0)", "1099511627781\n"},
        chunk_expectation{"=echo_u64(-1)", "-1\n"},
        chunk_expectation{"=math.type(echo_u64(3))", "integer\n"},
        // Strings take the text of numbers; anything else gives "".
        chunk_expectation{"=echo_text(12)", "12\n"}, chunk_expectation{"=echo_text(1.5)", "1.5\n"},
        chunk_expectation{"=echo_text(2.0)", "2.0\n"},
        chunk_expectation{"=echo_view(-0.0)", "-0.0\n"},
        chunk_expectation{"=echo_text(nil) == ''", "true\n"},
        chunk_expectation{"=echo_text({}) == ''", "true\n"},
        chunk_expectation{"=echo_view(true) == ''", "true\n"},
        chunk_expectation{"=echo_text('a\\0b') == 'a\\0b'", "true\n"},
        // Numbers take numeric strings; anything else gives 0; fractions round for integers.
        chunk_expectation{"=echo_double('3.5')", "3.5\n"},
        chunk_expectation{"=echo_double('abc')", "0.0\n"}, chunk_expectation{"=echo_int()", "0\n"},
        chunk_expectation{"=echo_int(2.6)", "3\n"}, chunk_expectation{"=echo_int(-2.5)", "-3\n"},
        chunk_expectation{"=echo_int('12')", "12\n"},
        chunk_expectation{"=echo_int(1e300)", "2147483647\n"},
        // Integers beyond a narrower parameter's range clamp as numbers do, never wrap.
        chunk_expectation{"=echo_int(2147483648)", "2147483647\n"},
        chunk_expectation{"=echo_int(4294967297)", "2147483647\n"},
        chunk_expectation{"=echo_int(math.maxinteger)", "2147483647\n"},
        chunk_expectation{"=echo_int(-2147483649)", "-2147483648\n"},
        chunk_expectation{"=echo_int(math.mininteger)", "-2147483648\n"},
        chunk_expectation{"=echo_int(-2147483648)", "-2147483648\n"},
        chunk_expectation{"=echo_int(0/0)", "0\n"},
        // Booleans take Lua truth.
        chunk_expectation{"=echo_bool(0)", "true\n"},
        chunk_expectation{"=echo_bool(nil)", "false\n"},
        // Overloads: nil goes to the first pointer overload, objects to theirs.
        chunk_expectation{"=pick(nil)", "nil probe\n"},
        chunk_expectation{"=pick(make_item('x', 1))", "item x\n"},
        chunk_expectation{"=pick(make_probe(1))", "probe\n"},
        // A coroutine is another Lua thread of the same state.
        chunk_expectation{"=coroutine.wrap(function() return make_probe(3):add(2) end)()", "5\n"}));

// A flag left out, passed as nil or passed as false gives the same plain name; true adds the star.
// With no arguments at all, the name is the empty string and no error is raised.
INSTANTIATE_TEST_SUITE_P(
    omitted_trailing_arguments, conversion_test,
    ::testing::Values(chunk_expectation{"=make_marked('a').name", "a\n"},
                      chunk_expectation{"=make_marked('a', nil).name", "a\n"},
                      chunk_expectation{"=make_marked('a', false).name", "a\n"},
                      chunk_expectation{"=make_marked('a', true).name", "a*\n"},
                      chunk_expectation{"=make_marked().name == ''", "true\n"}));

TEST_F(lua_fixture, value_kinds_and_their_lifetimes) {
    const int probes = lua_test::probe::alive;
    // unique_ptr: Lua owns it; null gives nil.
    EXPECT_EQ(run("owned = make_owned(true) return make_owned(false) == nil, type(owned)").text,
              "true\nuserdata\n");
    // One more probe is alive, the one held by the global owned: make_owned(false) returned nil
    // and created none that remains.
    EXPECT_EQ(lua_test::probe::alive, probes + 1);
    run("owned = nil");
    // The chunk asks for no collection itself, yet the probe must be destroyed by the time run
    // returns.
    EXPECT_EQ(lua_test::probe::alive, probes);

    // A pointer is never freed by Lua, and writes reach the C++ object.
    EXPECT_EQ(run("b = borrow() b.number = 41 return borrow():add(1)").text, "42\n");
    run("b = nil");
    EXPECT_EQ(lua_test::probe::alive, probes);
    // borrow gives the same C++ object on every call here: 41 was written through b, add(1) made
    // it 42, and that value is still there after the Lua reference was dropped.
    EXPECT_EQ(run("=borrow().number").text, "42\n");
}

TEST_F(lua_fixture, container_copy_is_separate_from_its_source) {
    // Reading p.triple gives a separate container, so storing 5 in t leaves p.triple[1] at 0.0.
    // The 5 comes back as 5.0 because the elements are floating point.
    EXPECT_EQ(run("p = make_probe(1) t = p.triple t[1] = 5 return #t, t[1], p.triple[1]").text,
              "3\n5.0\n0.0\n");
    // Indexes run from 1, and reading just outside the range, at 0 or 4 of three words, gives nil
    // without an error.
    EXPECT_EQ(run("w = split_words('a b c') return #w, w[1], w[3], w[4], w[0]").text,
              "3\na\nc\nnil\nnil\n");
}

TEST_F(lua_fixture, view_changes_its_owner_and_outlives_it) {
    // names starts with two elements; the add through v makes it three, and the replaced first
    // element is seen when p.names is read again.
    EXPECT_EQ(run("p = make_probe(1) v = p.names v:add('c') v[1] = 'z' return #p.names, "
                  "p.names[1], p.names[3]")
                  .text,
              "3\nz\nc\n");
    const int lists = lua_test::item_list::alive;
    const int items = lua_test::item::alive;
    // The list has no Lua variable of its own, so after the two full collections the view alone
    // keeps it alive. Reading v[2].name would otherwise touch a destroyed list.
    EXPECT_EQ(run("v = make_list(2).items collectgarbage() collectgarbage() "
                  "return #v, v[2].name")
                  .text,
              "2\nitem2\n");
    EXPECT_EQ(lua_test::item_list::alive, lists + 1);
    run("v = nil");
    EXPECT_EQ(lua_test::item_list::alive, lists);
    // Dropping the view releases the list, and its items go with it, which brings both counters
    // back to their starting values.
    EXPECT_EQ(lua_test::item::alive, items);
}

TEST_F(lua_fixture, container_protocol) {
    const char* chunk = R"(
        local l = make_list(3)
        local v = l.items
        local out = {}
        local function put(...)
            for i = 1, select('#', ...) do out[#out + 1] = tostring((select(i, ...))) end
        end
        for k, e in pairs(v) do put(k, e.name) end
        for k, e in ipairs(v) do put(k) end
        for k, e in pairs(l) do put(e.weight) end
        put(v:size(), v:empty(), v:get(2).name, v:at(3).name, v:get(9))
        put(v:index_of(make_item('item2', 2)), v:find(make_item('item9', 9)))
        v:insert(1, make_item('first', 0))
        v:erase(2)
        v:set(4, make_item('last', 4))
        v[#v + 1] = make_item('appended', 5)
        v[5] = nil
        put(#v, v[1].name, v[4].name)
        local k, e = v:next(nil)
        put(k, e.name)
        v:clear()
        put(#l.items, v:empty())
        return table.concat(out, ' ')
    )";
    // The search for item2 is given a newly made item and still answers 2, so it compares values,
    // not identity. The edits go: insert gives first, item1, item2, item3; erase(2) removes item1;
    // set(4) is one past the end and appends last; the appended fifth element is removed again by
    // assigning nil. That leaves 4 elements from first to last. After clear, l.items is empty too,
    // since v is a view of it.
    EXPECT_EQ(run(chunk).text, "1 item1 2 item2 3 item3 1 2 3 1 2 3 3 false item2 item3 nil "
                               "2 nil 4 first last 1 first 0 true\n");
}

TEST_F(lua_fixture, list_method_returns_a_copy) {
    // The copy grows to three and gets a new first element, while the list keeps its two items and
    // item1 in front.
    EXPECT_EQ(run("l = make_list(2) c = l:list() c:add(make_item('x', 9)) c[1] = make_item('y', 1) "
                  "return #c, #l.items, l.items[1].name")
                  .text,
              "3\n2\nitem1\n");
}

class container_error_test : public lua_fixture,
                             public ::testing::WithParamInterface<chunk_expectation> {};

TEST_P(container_error_test, reports_and_keeps_the_container) {
    // The setup shares a chunk with the failing statement, so each case starts from two items and
    // a view v of them.
    const lua_test::reply r =
        run(std::string("l = make_list(2) p = make_probe(1) v = l.items ") + GetParam().chunk);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.text, HasSubstr(GetParam().expected));
    // This second run proves that a refused operation changed nothing. It matters most for the
    // table whose element 2 is a number: its valid first item must not have replaced item1 by the
    // time the error is raised.
    EXPECT_EQ(run("return #l.items, l.items[1].name, #p.triple").text, "2\nitem1\n3\n");
}

// The index 5 is refused because the list has two items: assigning to 3 would append, but 5 would
// leave a gap.
INSTANTIATE_TEST_SUITE_P(
    errors, container_error_test,
    ::testing::Values(chunk_expectation{"v[5] = make_item('x', 1)", "index 5 is out of range"},
                      chunk_expectation{"v.name = 1", texts::container_key},
                      chunk_expectation{"v:erase(0)", "index 0 is out of range"},
                      chunk_expectation{"v:add(1)", "bad argument #2 (item expected, got number)"},
                      chunk_expectation{"p.triple:add(1)", texts::container_fixed_size},
                      chunk_expectation{"l.items = {make_item('a', 1), 2}",
                                        "(table of item expected, element 2 is number)"},
                      chunk_expectation{"l.items = 5", "(table or container expected, got number)"},
                      chunk_expectation{"make_probes(2):find(make_probe(1))",
                                        texts::container_no_equality}));

TEST_F(lua_fixture, scripts_cannot_reach_a_finalizer) {
    // getmetatable returns a metatable's __metatable field when there is one, here false, so the
    // chunk below fails on indexing a boolean before it gets to __gc.
    EXPECT_EQ(run("return getmetatable(make_list(1)), getmetatable(make_list(1).items), "
                  "getmetatable(make_item('x', 1))")
                  .text,
              "false\nfalse\nfalse\n");
    const lua_test::reply r = run("l = make_list(2) v = l.items getmetatable(l).__gc(l)");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.text, HasSubstr("attempt to index a boolean value"));
    EXPECT_EQ(run("return #v, #l.items, v[2].name").text, "2\n2\nitem2\n");
}

// The debug library still reaches a finalizer; what it destroyed is no longer reached through
// the views that kept its owner alive, a view of a view included.
class released_owner_test : public lua_fixture,
                            public ::testing::WithParamInterface<chunk_expectation> {};

TEST_P(released_owner_test, a_view_of_a_finalized_owner_raises) {
    // debug.getmetatable ignores the __metatable field, so both finalizers run while the globals
    // l, v, s and w still refer to their objects. w is a view of items inside s.list, itself a
    // view into the shelf, so it depends on the shelf two levels up. The cases mean nothing unless
    // this setup succeeded, hence the ASSERT.
    ASSERT_EQ(run("l = make_list(2) v = l.items s = make_shelf(2) w = s.list.items "
                  "debug.getmetatable(l).__gc(l) debug.getmetatable(s).__gc(s)")
                  .status,
              0);
    const lua_test::reply r = run(GetParam().chunk);
    EXPECT_EQ(r.status, 1) << r.text;
    EXPECT_THAT(r.text, HasSubstr(GetParam().expected));
}

// The finalized owners are refused as well as their views: l.items and s.list fail with the name
// of the owner's type, while v and w fail as containers.
INSTANTIATE_TEST_SUITE_P(
    views, released_owner_test,
    ::testing::Values(
        chunk_expectation{"return #v", "bad argument #1 (container expected, got userdata)"},
        chunk_expectation{"return v[1]", "bad argument #1 (container expected, got userdata)"},
        chunk_expectation{"for i = 1, 200 do v:add(make_item('x', i)) end",
                          "bad argument #1 (container expected, got userdata)"},
        chunk_expectation{"for k, e in pairs(v) do end",
                          "bad argument #1 (container expected, got userdata)"},
        chunk_expectation{"v[1] = make_item('x', 1)",
                          "bad argument #1 (container expected, got userdata)"},
        chunk_expectation{"return #l.items", "bad argument #1 (item_list expected, got userdata)"},
        chunk_expectation{"return #w", "bad argument #1 (container expected, got userdata)"},
        chunk_expectation{"for i = 1, 200 do w:add(make_item('x', i)) end",
                          "bad argument #1 (container expected, got userdata)"},
        chunk_expectation{"return #s.list", "bad argument #1 (shelf expected, got userdata)"}));

TEST_F(lua_fixture, items_assignment_replaces_the_elements) {
    // The right-hand side may be a Lua table or another container. The old elements are dropped,
    // not merged: m had three items and ends with the one from l, and an empty table leaves none.
    EXPECT_EQ(run("l = make_list(2) l.items = {make_item('n', 1)} "
                  "m = make_list(3) m.items = l.items "
                  "local e = make_list(1) e.items = {} "
                  "return #l.items, l.items[1].name, #m.items, #e.items")
                  .text,
              "1\nn\n1\n0\n");
}

TEST_F(lua_fixture, lua_error_never_skips_a_cpp_destructor) {
    // The getter throws while it holds a lock; after the Lua error the lock is free again.
    const lua_test::reply r = run("return make_locked().value");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.text, HasSubstr("failed while locked"));
    // If the Lua error had jumped over the lock's destructor, the mutex would still be held and
    // try_lock would fail. The ASSERT ends the test there, because unlocking a mutex that was not
    // acquired is undefined behaviour.
    ASSERT_TRUE(lua_test::locked::mutex.try_lock());
    lua_test::locked::mutex.unlock();

    // Errors found while the arguments are converted (strings already built) also leave no
    // object behind: the leak checker sees every string of the failed call freed.
    const lua_test::reply bad = run("tag_item(string.rep('s', 4096), 5)");
    EXPECT_EQ(bad.status, 1);
    EXPECT_THAT(bad.text, HasSubstr("bad argument #2 (item expected, got number)"));
}

TEST_F(lua_fixture, usertype_global_offers_only_new) {
    // new is present as a function even for probe, where calling it raises the not_constructible
    // error. Members such as number are reached through an object and read as nil on the global
    // table.
    EXPECT_EQ(run("return type(probe), type(probe.new), probe.number").text,
              "table\nfunction\nnil\n");
}

} // namespace
