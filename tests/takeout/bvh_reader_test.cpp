// A BVH file of the plug-in read back by a reader written from the format in Python: the hierarchy
// parsed, the channels counted, every MOTION line checked against them, and each joint's angles
// composed in its channel order back into a rotation that must be the take's orientation.
#include "takeout/takeout_fixture.hpp"

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

// POSIX leaves it to the program to declare this variable. It is handed to the child, so Python
// runs in the test's own environment.
extern char** environ;

namespace takeout_test {
namespace {

namespace fs = std::filesystem;

// Prints one line, "ok" with the frame and channel counts or "bad:" with the reason, and the test
// compares that whole line. The second argument names a file with one quaternion per line, the
// joints of frame 0 first, so joint j of frame f is at f * joints + j. The comparison takes the
// absolute dot product because q and -q are the same rotation, and lets it fall short of 1 by at
// most 1e-9.
constexpr const char* kReader = R"PY(
import math, sys

def fail(why):
    print("bad:", why)
    sys.exit(1)

words = open(sys.argv[1]).read().split("\n")
expected = [list(map(float, l.split())) for l in open(sys.argv[2]).read().split("\n") if l]
pos = 0
def line():
    global pos
    pos += 1
    return words[pos - 1].split()

if line() != ["HIERARCHY"]:
    fail("no HIERARCHY")
joints, channels, depth = [], 0, 0
while True:
    w = line()
    if not w:
        fail("empty line in hierarchy")
    if w[0] in ("ROOT", "JOINT"):
        joints.append({"name": w[1], "channels": []})
    elif w[0] == "End":
        joints.append(None)
    elif w[0] == "{":
        depth += 1
    elif w[0] == "}":
        depth -= 1
    elif w[0] == "OFFSET":
        if len(w) != 4:
            fail("offset " + str(w))
        [float(v) for v in w[1:]]
    elif w[0] == "CHANNELS":
        n = int(w[1])
        if len(w) != n + 2:
            fail("channel count " + str(w))
        joints[-1]["channels"] = w[2:]
        channels += n
    elif w[0] == "MOTION":
        break
    else:
        fail("unknown word " + w[0])
    if depth == 0 and w[0] == "}":
        if line() != ["MOTION"]:
            fail("no MOTION after the root's block")
        break
joints = [j for j in joints if j]
w = line()
if w[0] != "Frames:":
    fail("no Frames")
frames = int(w[1])
w = line()
if w[:2] != ["Frame", "Time:"] or float(w[2]) <= 0:
    fail("no Frame Time")
rows = [l.split() for l in words[pos:] if l]
if words[-1] != "":
    fail("last line not ended")
if len(rows) != frames:
    fail("%d lines for %d frames" % (len(rows), frames))
for r in rows:
    if len(r) != channels:
        fail("line of %d values for %d channels" % (len(r), channels))

def axis_quat(axis, degrees):
    h = math.radians(degrees) / 2
    q = [math.cos(h), 0.0, 0.0, 0.0]
    q["XYZ".index(axis) + 1] = math.sin(h)
    return q

def mul(p, q):
    return [p[0]*q[0] - p[1]*q[1] - p[2]*q[2] - p[3]*q[3],
            p[0]*q[1] + p[1]*q[0] + p[2]*q[3] - p[3]*q[2],
            p[0]*q[2] - p[1]*q[3] + p[2]*q[0] + p[3]*q[1],
            p[0]*q[3] + p[1]*q[2] - p[2]*q[1] + p[3]*q[0]]

worst = 0.0
for f, r in enumerate(rows):
    values = list(map(float, r))
    i = 0
    for j, joint in enumerate(joints):
        q = [1.0, 0.0, 0.0, 0.0]
        for c in joint["channels"]:
            if c.endswith("rotation"):
                q = mul(q, axis_quat(c[0], values[i]))
            i += 1
        e = expected[f * len(joints) + j]
        dot = abs(sum(a * b for a, b in zip(q, e)))
        worst = max(worst, 1 - min(dot, 1.0))
if worst > 1e-9:
    fail("rotations differ by %g" % worst)
print("ok", frames, channels)
)PY";

// Runs the reader over a file; its output, once it ended (killed after a minute).
std::string run_reader(const fs::path& folder, const fs::path& bvh, const fs::path& expected) {
    const fs::path script = folder / "read_bvh.py";
    const fs::path output = folder / "reader.out";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python opens it.
    std::ofstream(script) << kReader;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to a file, not a pipe, so the child cannot block on a full pipe while
    // the loop below only waits. Standard error is left alone: a Python traceback shows in the
    // test's log and not in the result.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string python = "/usr/bin/python3";
    // The argument array needs writable char pointers, so the paths are held in local strings that
    // live until the spawn call is over.
    std::string a = script.string(), b = bvh.string(), c = expected.string();
    char* args[] = {python.data(), a.data(), b.data(), c.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly; zero means that the child was created.
    if (spawned != 0) {
        return "not started";
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG the call returns 0 as long as the child runs. Its process id, or -1 on an
    // error, ends the loop.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // The steady clock is not moved by changes of the system time. After the kill, a blocking
        // waitpid collects the child so that no zombie stays behind.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "timed out";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return read_file(output);
}

// A unit quaternion turning by `angle` about the axis (x, y, z), scalar first.
std::array<double, 4> turn(double angle, double x, double y, double z) {
    // Dividing by the axis length lets callers pass an axis of any length except zero. Half a turn
    // about (0, 2, 0) has n = 2 and s = 0.5, which gives 0, 0, 1, 0 up to rounding.
    const double n = std::sqrt(x * x + y * y + z * z);
    const double s = std::sin(angle / 2) / n;
    return {std::cos(angle / 2), x * s, y * s, z * s};
}

class bvh_read_back : public ::testing::TestWithParam<int> {};

TEST_P(bvh_read_back, gives_the_takes_orientations_in_every_order) {
    constexpr std::uint32_t kLqC = 0x4 | 0x80;
    constexpr std::size_t kFrames = 40;
    exporter_data data;
    data.time_step = 0.01;
    data.num_frame = kFrames;
    data.euler.order = static_cast<QTX::math::euler<double>::RotationOrder>(GetParam());
    // No rest-pose line, so line i is frame i.
    data.options = {{"precision", 12}, {"header", 0}};
    // The group, the bus, then hips with spine and two legs; the feet and the head are leaves.
    const char* names[] = {"ConfigurationGroup", "Bus",      "Hips",      "Spine", "LeftLeg",
                           "RightLeg",           "LeftFoot", "RightFoot", "Head"};
    // Nodes get their ids in the order of the names, and the edges below use the same numbers.
    for (std::uint64_t k = 0; k < 9; ++k) {
        add_node(data, k, names[k]);
    }
    for (const auto& [p, c] : std::vector<std::pair<int, int>>{
             {0, 1}, {1, 2}, {2, 3}, {2, 4}, {2, 5}, {4, 6}, {5, 7}, {3, 8}}) {
        boost::add_edge(p, c, data.node_tree);
    }
    data.node_map[2]->root = true;
    data.node_map[2]->translate = {0, 90, 0};
    for (std::uint64_t k = 3; k < 9; ++k) {
        data.node_map[k]->translate = {0.1 * k, -10, 2};
    }
    // The nodes that have channels, in the order the hierarchy lists them. The script matches
    // quaternions to joints by position alone, so the expected lines have to follow this order
    // too.
    const std::uint64_t joints[] = {2, 3, 4, 5};

    scratch_folder folder;
    std::ofstream expected(folder.path() / "expected.txt");
    // With 17 significant digits a double survives the way through text unchanged, so the expected
    // file adds no error of its own.
    expected.precision(17);
    std::vector<frame_map> frames(kFrames);
    for (std::size_t f = 0; f < kFrames; ++f) {
        // For the hips (k = 2) the angle runs from -2.4 at frame 0 to 3.84 at frame 39, close to a
        // full turn.
        for (std::uint64_t k = 2; k < 9; ++k) {
            // Turns through every quadrant about axes that differ per joint.
            const auto q = turn(0.16 * static_cast<double>(f) - 3.0 + 0.3 * static_cast<double>(k),
                                1.0 + static_cast<double>(k), -2.0, 0.5 * static_cast<double>(f));
            // The sample has only the quaternion and the position, no values 12 to 14, so the
            // angles in the file have to be worked out from the quaternion.
            frames[f][k] = make_sample(k, kLqC,
                                       {{8, q[0]},
                                        {9, q[1]},
                                        {10, q[2]},
                                        {11, q[3]},
                                        {25, 1.0 * f},
                                        {26, 2.0},
                                        {27, -1.0 * f}});
            // The feet and the head have samples too, but as leaves they become End Sites without
            // channels, so a line for them would shift all that follow.
            if (std::find(std::begin(joints), std::end(joints), k) != std::end(joints)) {
                expected << q[0] << ' ' << q[1] << ' ' << q[2] << ' ' << q[3] << '\n';
            }
        }
    }
    // Flushes the last lines to disk before the script reads the file.
    expected.close();

    plugin_library library("takeout_bvh");
    auto exporter = library.make_exporter();
    std::unique_ptr<QTX::veltra::take::reader_base> reader =
        std::make_unique<memory_reader>(frames);
    data.output_path = (folder.path() / "take.bvh").string();
    // Both steps have to succeed before it makes sense to start Python on the file.
    ASSERT_TRUE(exporter->copy_take_to_state(data, reader));
    ASSERT_TRUE(exporter->write_state_to_file(data, reader));
    // Four joints: the root with six channels, three more with three.
    EXPECT_EQ(run_reader(folder.path(), data.output_path, folder.path() / "expected.txt"),
              "ok 40 15\n")
        << read_file(data.output_path);
}

// Range leaves out its upper end, so the orders tried are 0 to 5.
INSTANTIATE_TEST_SUITE_P(orders, bvh_read_back, ::testing::Range(0, 6));

} // namespace
} // namespace takeout_test
