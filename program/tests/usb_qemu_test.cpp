// A guest that boots from a disk only the client holds: the real KTWSession against QEMU's SPICE server with
// two usbredir channels, the tray stand-in asking for the map, and a USB library whose one device is a
// bulk-only mass-storage stick serving a disk image of the test's. QEMU starts paused and runs once the
// channel is linked; the firmware finds the stick on its xHCI controller through the client and boots it; the
// boot sector reads the disk's second sector and writes its text to the serial port. Then the stick is
// unmapped and leaves the guest's bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "program/testing/session_process.h"
#include "program/testing/tcp_relay.h"
#include "qemu_peer.h"
#include "runtime/testing/cpu_placement.h"
#include "winapi/testing/thread_switches.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"

namespace {

namespace fs = std::filesystem;

const char kMarker[] = "KTW-USB-BOOT-OK";
// The machine's USB: two usbredir channels, the first the boot device.
const char kTwoRedirectionPorts[] =
    "-device qemu-xhci -chardev spicevmc,id=ur0,name=usbredir "
    "-device usb-redir,chardev=ur0,bootindex=1 -chardev spicevmc,id=ur1,name=usbredir "
    "-device usb-redir,chardev=ur1 -boot reboot-timeout=1000";

using session_process::file_text;

// Writes one tray command line into the FIFO the tray stand-in reads. The first waits for the program's whole
// start (the tray is registered once the session runs), which may take over 20 s under the sanitizer on a
// loaded machine.
bool tray_command(const fs::path& fifo, unsigned command, unsigned id) {
    int fd = -1;
    session_process::wait_until(60 * 1000, [&] {
        fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
    });
    if (fd < 0) {
        return false;
    }
    std::string line = std::to_string(command) + " " + std::to_string(id) + "\n";
    bool ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
    close(fd);
    return ok;
}

// QEMU's list of the guest's USB devices: the redirection port shows the stick's speed (480 Mb/s) while the
// stick is attached, and a placeholder of 1.5 Mb/s otherwise.
std::string usb_devices(qemu_peer::Qemu& qemu) {
    return qemu.qmp(R"({"execute":"human-monitor-command","arguments":{"command-line":"info usb"}})");
}

// A session with the stick behind the client: QEMU with two usbredir channels, the program, the tray's FIFO
// and report file, and the guest's serial output, all in a private folder.
class StickSession {
public:
    StickSession() : home(fs::temp_directory_path() / ("ktw_usb_qemu_" + std::to_string(getpid()))) {
        fs::remove_all(home);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        fifo = home / "tray";
        reports = home / "reports";
        serial = home / "serial.log";
    }
    ~StickSession() {
        session.reset();
        qemu.stop();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // QEMU started paused with two redirection ports and the program against it, the stick's disk the boot
    // sector, the marker in sector 1 and zeros up to 1 MiB; false (with the reason in failure) when either
    // fails.
    bool start() {
        std::string boot = file_text(qemu_peer::usb_boot_guest_image());
        if (boot.size() != 512u) {
            failure = "boot sector of " + std::to_string(boot.size()) + " bytes";
            return false;
        }
        fs::path disk = home / "disk.img";
        std::string image = boot + kMarker + std::string("\n");
        image.resize(1 << 20, '\0');
        std::ofstream(disk, std::ios::binary) << image;
        return start(disk, kTwoRedirectionPorts, {}, {});
    }

    // QEMU started paused with the given devices, on its cores, and the program against it on its own (none:
    // where the machine puts it), the stick's disk the file given.
    bool start(const fs::path& disk, const std::string& devices, const std::vector<int>& qemu_cores,
               const std::vector<int>& client_cores) {
        if (mkfifo(fifo.c_str(), 0600) != 0) {
            failure = "mkfifo";
            return false;
        }
        setenv("KTW_USB_LIBRARY", USB_STORAGE_STAND_IN, 1);
        setenv("KTW_FAKE_USB_DISK", disk.c_str(), 1);
        setenv("KTW_TRAY_COMMANDS", fifo.c_str(), 1);
        setenv("KTW_TRAY_REPORTS", reports.c_str(), 1);
        setenv("LD_LIBRARY_PATH", STAND_IN_DIR, 1);
        {
            cpu_placement::PinnedScope pinned(qemu_cores);
            if (!qemu.start("disable-ticketing=on", devices + " -serial file:" + serial.string(), true)) {
                failure = qemu.output();
                return false;
            }
        }
        cpu_placement::PinnedScope pinned(client_cores);
        session.reset(new session_process::Session(home.string(), qemu.port));
        return true;
    }

    // The map connects the usbredir channel; QEMU's side of it speaks only once the machine runs. True once
    // the stick is redirected.
    bool map() {
        if (!tray_command(fifo, 15, 1)) {
            failure = "the tray was never registered\n" + session->log();
            return false;
        }
        if (!session_process::wait_until(
                30 * 1000, [&] { return session->log().find("Usb Compress") != std::string::npos; })) {
            failure = session->log();
            return false;
        }
        if (!qemu.resume()) {
            failure = "resume";
            return false;
        }
        if (!session_process::wait_until(
                30 * 1000, [&] { return file_text(reports).find("1 3") != std::string::npos; })) {
            failure = "the stick was not redirected: " + file_text(reports) + "\n" + session->log();
            return false;
        }
        return true;
    }

    // The firmware that missed the stick on its first pass boots again a second later. True once the guest
    // has read the marker from the stick.
    bool map_and_boot() {
        if (!map()) {
            return false;
        }
        if (!session_process::wait_until(
                60 * 1000, [&] { return file_text(serial).find(kMarker) != std::string::npos; })) {
            failure = "serial: " + file_text(serial) + "\n" + qemu.output() + "\n" + session->log();
            return false;
        }
        return true;
    }

    // Reads that worked since the marker.
    size_t guest_reads() {
        std::string text = file_text(serial);
        size_t at = text.find(kMarker);
        return at == std::string::npos ? 0 : size_t(std::count(text.begin() + long(at), text.end(), '.'));
    }

    bool unmapped() { return file_text(reports).find("1 5") != std::string::npos; }
    bool stick_on_the_bus() { return usb_devices(qemu).find("480 Mb/s") != std::string::npos; }

    fs::path home, fifo, reports, serial;
    qemu_peer::Qemu qemu;
    std::unique_ptr<session_process::Session> session;
    std::string failure;
};

TEST(UsbQemu, GuestBootsFromAStickOnlyTheClientHolds) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    KTW_REQUIRE_XVFB();
    StickSession stick;
    ASSERT_TRUE(stick.start()) << stick.failure;
    ASSERT_TRUE(stick.map_and_boot()) << stick.failure;
    EXPECT_TRUE(session_process::wait_until(30 * 1000, [&] { return stick.stick_on_the_bus(); }))
        << usb_devices(stick.qemu);
    ASSERT_TRUE(stick.session->running());
    // Of the machine's two usbredir channels only the one the stick needed was connected.
    std::string log = stick.session->log();
    size_t linked = 0;
    for (size_t at = log.find("Usb Compress"); at != std::string::npos;
         at = log.find("Usb Compress", at + 1)) {
        linked++;
    }
    EXPECT_EQ(linked, 1u) << log;
    // The link line names the server's port and the client's.
    EXPECT_NE(log.find("  sport " + std::to_string(stick.qemu.port) + " cport "), std::string::npos) << log;

    ASSERT_TRUE(tray_command(stick.fifo, 16, 1));
    EXPECT_TRUE(session_process::wait_until(30 * 1000, [&] { return stick.unmapped(); }))
        << file_text(stick.reports);
    EXPECT_TRUE(session_process::wait_until(30 * 1000, [&] { return !stick.stick_on_the_bus(); }))
        << usb_devices(stick.qemu);
    EXPECT_TRUE(stick.session->running());
}

// The tray's unmap while the guest reads the stick without pause: QEMU cancels the reads the detach took away
// after the client has let the device go, and the program answers them as requests for no device. Repeated,
// since the cancels meet the detach at a different point each time.
TEST(UsbQemu, UnmapWhileTheGuestReadsKeepsTheSession) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    KTW_REQUIRE_XVFB();
    const int rounds = 3;
    for (int round = 0; round < rounds; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        StickSession stick;
        ASSERT_TRUE(stick.start()) << stick.failure;
        ASSERT_TRUE(stick.map_and_boot()) << stick.failure;
        // The guest is reading on and on.
        size_t before = stick.guest_reads();
        ASSERT_TRUE(session_process::wait_until(30 * 1000, [&] { return stick.guest_reads() > before + 20; }))
            << file_text(stick.serial);
        ASSERT_TRUE(tray_command(stick.fifo, 16, 1));
        EXPECT_TRUE(session_process::wait_until(30 * 1000, [&] { return stick.unmapped(); }))
            << file_text(stick.reports);
        EXPECT_TRUE(session_process::wait_until(30 * 1000, [&] { return !stick.stick_on_the_bus(); }))
            << usb_devices(stick.qemu);
        // The session is still there, and maps the stick again.
        EXPECT_TRUE(stick.session->running()) << stick.session->log();
        ASSERT_TRUE(tray_command(stick.fifo, 15, 1));
        EXPECT_TRUE(session_process::wait_until(30 * 1000, [&] { return stick.stick_on_the_bus(); }))
            << usb_devices(stick.qemu);
        EXPECT_TRUE(stick.session->running()) << stick.session->log();
    }
}

// ---- 1 MiB read by the guest ----

const uint16_t kReadOnAndOn = 0xFFFF;

// The read guest's disk: its boot sector, then 1 MiB in which dword n of the disk holds n. The guest reads
// `passes` passes (kReadOnAndOn: on and on) of `requests` 32 KiB requests each (32: the whole mebibyte); none
// given, as it was built.
void write_read_guest_disk(const fs::path& disk, uint16_t passes = 0, uint16_t requests = 0) {
    std::string image = file_text(qemu_peer::usb_read_guest_image());
    ASSERT_EQ(image.size(), 512u);
    // Little-endian words of the boot sector: the requests at 506, the passes at 508.
    const auto set_word = [&](size_t at, uint16_t value) {
        if (value) {
            image[at] = char(value & 0xFF);
            image[at + 1] = char(value >> 8);
        }
    };
    set_word(506, requests);
    set_word(508, passes);
    image.resize(512 + (1 << 20));
    for (uint32_t n = 128; n < image.size() / 4; ++n) {
        memcpy(&image[size_t(n) * 4], &n, 4);
    }
    std::ofstream(disk, std::ios::binary) << image;
}

// The time stamp counter's ticks per second (the counter QEMU's TCG gives the guest is the host's).
double counter_rate() {
    auto begin = std::chrono::steady_clock::now();
    uint64_t first = __rdtsc();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint64_t last = __rdtsc();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    return double(last - first) / seconds;
}

// The guest's passes, in seconds; empty when it did not report every pass as correct.
std::vector<double> read_passes(const std::string& serial, double rate) {
    std::vector<double> passes;
    const std::string ok = "KTW-USB-READ-OK ";
    for (size_t at = serial.find(ok); at != std::string::npos; at = serial.find(ok, at + 1)) {
        passes.push_back(double(std::stoull(serial.substr(at + ok.size(), 16), nullptr, 16)) / rate);
    }
    if (serial.find("KTW-USB-READ-DONE") == std::string::npos) {
        passes.clear();
    }
    return passes;
}

std::string describe(const std::vector<double>& passes) {
    std::string text;
    for (double seconds : passes) {
        char item[32];
        snprintf(item, sizeof item, " %.1f ms", seconds * 1000);
        text += item;
    }
    return text;
}

// The client's threads' switches (test_support::thread_switches) per bulk transfer over the passes after the
// first: sampled when the first pass is reported and when the last is, with the serial file read every
// millisecond between.
struct ReadRun {
    std::vector<double> passes;  // seconds; empty when the guest did not read correct data
    double switches = -1;        // per bulk transfer; -1 when not counted
    std::string failure;
};

const int kReadPasses = 4;
const int kTransfersPerPass = 3 * 32;

bool guest_finished(const std::string& serial) {
    return serial.find("-DONE") != std::string::npos || serial.find("-BAD") != std::string::npos ||
           serial.find("-FAILED") != std::string::npos;
}

// QEMU's own stick on the disk, QEMU on the given cores (none: where the machine puts it).
ReadRun read_from_qemus_storage(const fs::path& home, const fs::path& disk,
                                const std::vector<int>& qemu_cores, double rate) {
    ReadRun run;
    fs::path serial = home / "own_serial.log";
    fs::remove(serial);
    qemu_peer::Qemu qemu;
    {
        cpu_placement::PinnedScope pinned(qemu_cores);
        if (!qemu.start("disable-ticketing=on",
                        "-device qemu-xhci -drive if=none,id=stick,format=raw,readonly=on,"
                        "file=" +
                            disk.string() +
                            " -device usb-storage,drive=stick,bootindex=1 -serial file:" + serial.string())) {
            run.failure = qemu.output();
            return run;
        }
    }
    session_process::wait_until(120 * 1000, [&] { return guest_finished(file_text(serial)); });
    run.passes = read_passes(file_text(serial), rate);
    if (run.passes.empty()) {
        run.failure = "QEMU's usb-storage: " + file_text(serial) + "\n" + qemu.output();
    }
    qemu.stop();
    return run;
}

// The same disk on the stick behind the client: QEMU and the program each on the given cores.
ReadRun read_through_the_client(const fs::path& disk, const std::vector<int>& qemu_cores,
                                const std::vector<int>& client_cores, double rate) {
    ReadRun run;
    StickSession stick;
    if (!stick.start(disk,
                     "-device qemu-xhci -chardev spicevmc,id=ur0,name=usbredir "
                     "-device usb-redir,chardev=ur0,bootindex=1 -boot reboot-timeout=1000",
                     qemu_cores, client_cores) ||
        !stick.map()) {
        run.failure = stick.failure;
        return run;
    }
    const fs::path& serial = stick.serial;
    std::unique_ptr<session_process::Session>& session = stick.session;
    uint64_t first = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = file_text(serial);
        if (!first && text.find("KTW-USB-READ-OK") != std::string::npos) {
            first = test_support::thread_switches(session->pid());
        }
        if (guest_finished(text)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const uint64_t last = test_support::thread_switches(session->pid());
    run.passes = read_passes(file_text(serial), rate);
    if (run.passes.empty()) {
        run.failure = "through the client: " + file_text(serial) + "\n" + session->log();
    } else if (!session->running()) {
        run.failure = "the program ended\n" + session->log();
    }
    if (first && last > first) {
        run.switches = double(last - first) / double((kReadPasses - 1) * kTransfersPerPass);
    }
    return run;
}

// The guest reads 1 MiB in 32 KiB requests and checks every dword, from QEMU's own usb-storage and then from
// the same disk on the stick behind the client (1 MiB, about 100 bulk transfers each way): both read correct
// data. Measured with QEMU and the program on the same two cores and on a core each, a spinning process on
// each of those cores as on a busy machine; the times of both are
// printed beside each other with how often the program's threads gave up their core per transfer, never
// asserted.
TEST(UsbQemu, GuestReadsAMebibyteThroughTheClientAsFromQemusOwnStorage) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    KTW_REQUIRE_XVFB();
    fs::path home = fs::temp_directory_path() / ("ktw_usb_read_" + std::to_string(getpid()));
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } cleanup{home};
    fs::path disk = home / "disk.img";
    write_read_guest_disk(disk);
    double rate = counter_rate();

    std::vector<cpu_placement::Placement> placements = cpu_placement::busy_placements();
    if (placements.empty()) {
        placements.push_back(cpu_placement::unplaced());
    }
    for (const cpu_placement::Placement& where : placements) {
        SCOPED_TRACE(where.name);
        cpu_placement::BusyCores busy(where.busy);
        // QEMU's own stick: the guest's figure without the client, and the guest's check itself checked.
        ReadRun own = read_from_qemus_storage(home, disk, where.server, rate);
        ASSERT_FALSE(own.passes.empty()) << own.failure;
        ReadRun client = read_through_the_client(disk, where.server, where.client, rate);
        ASSERT_FALSE(client.passes.empty()) << client.failure;
        EXPECT_TRUE(client.failure.empty()) << client.failure;
        printf(
            "%s: 1 MiB in 32 KiB requests, per pass: QEMU's usb-storage%s; through the client%s "
            "(the program's threads gave up their core %.1f times per transfer)\n",
            where.name.c_str(), describe(own.passes).c_str(), describe(client.passes).c_str(),
            client.switches);
    }
}

// ---- Migration ----

// A guest that moves reads 128 KiB a pass (12 bulk transfers). A transfer through the client and QEMU's
// SPICE server takes about 0.4 ms alone, and 100 to 300 ms on two cores shared with busy loops, nearly all
// of it in QEMU (the client holds a request 0.3 to 2 ms): a whole mebibyte a pass made a move's test wait
// minutes for the guest's reads on a loaded machine.
const uint16_t kMovingPassRequests = 4;

// The machine as desktop VM managers set one up, the stick's port the boot device: two usbredir channels, an
// agent's port, sound, a tablet, a second head and a webdav port.
const char kDesktopMachine[] =
    "-device qemu-xhci -chardev spicevmc,id=ur0,name=usbredir "
    "-device usb-redir,chardev=ur0,bootindex=1 -chardev spicevmc,id=ur1,name=usbredir "
    "-device usb-redir,chardev=ur1 -boot reboot-timeout=1000 "
    "-device virtio-serial -chardev spicevmc,id=vd,name=vdagent "
    "-device virtserialport,chardev=vd,name=agent.0 "
    "-audiodev spice,id=snd0 -device intel-hda -device hda-duplex,audiodev=snd0 -device usb-tablet "
    "-device qxl -chardev spiceport,id=wd,name=org.spice-space.webdav.0 "
    "-device virtserialport,chardev=wd,name=org.spice-space.webdav.0";
const int kMainChannel = 1;

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        count++;
    }
    return count;
}

// How QEMU ends the guest's move, and what the session meets on the way.
enum class Move {
    // "migrate end", the move held slow once the session has pre-connected, and the session held back at the
    // target (its main channel's messages kept by a relay until the target runs, as a loaded machine holds
    // it): the stick's state reaches the target before the session's channel, and QEMU's usb-redir there
    // starts its side of the stream anew ("usb-redir connection broken during migration").
    SESSION_LATE,
    // "switch host": the migration is done before the pre-connection (the target's answers kept by a relay),
    // and the session connects to the new host anew, whose machine may still be loading the guest's state.
    SWITCH_HOST,
    // "migrate end", the move held slow, the target started paused and let run as soon as the migration is
    // done, as VM managers do. QEMU's usb-redir there keeps the stick's stream only when the session's
    // channel is linked before the stick's state has loaded, which the target decides late in the race; a
    // usb-redir made anew before the machine runs never says a word.
    TARGET_PAUSED,
};

struct MoveCase {
    const char* name;
    Move move;
    bool reading;  // the guest reads the stick on and on through the move; otherwise it read it and rests
    bool remap;    // the tray unmaps the stick and maps it again as soon as the channels are at the target
    // The target gets the guest's state (kept by a relay) only once the session has linked its USB channel
    // there: QEMU's usb-redir is made while the machine still loads, and never says a word.
    bool target_loads_late;
    // TARGET_PAUSED: the target is let run this many seconds after the migration is done, not at once (its
    // server passes nothing to the usb-redir until then).
    int late_s = 0;
    // TARGET_PAUSED: the guest was paused before the move (the stick at rest), and comes over paused.
    bool paused_before = false;
};

std::ostream& operator<<(std::ostream& out, const MoveCase& c) {
    return out << c.name;
}

// The tray's last report about the stick ("" before any).
std::string last_report(const fs::path& reports) {
    std::istringstream lines(file_text(reports));
    std::string line, last;
    while (std::getline(lines, line)) {
        if (line.rfind("1 ", 0) == 0) {
            last = line;
        }
    }
    return last;
}

bool stick_on(qemu_peer::Qemu& qemu) {
    return usb_devices(qemu).find("480 Mb/s, Product USB Redirection Device") != std::string::npos;
}

// How the stick settles on a guest's bus once its machine was let run, watched for kSettleWatchS seconds
// from the resume (QEMU's answer to it: a starved QEMU answers seconds after the machine was told to run, and
// runs only once it has taken the command). QEMU shows a stick on the bus from the state a migration brought,
// before the session serves it, and takes it away when its usb-redir starts anew: so the time that counts is
// the last time it came onto the bus (the first look when it was there throughout), each look timed by when
// it was asked.
const double kSettleWatchS = 6;
// The stick is back in the guest about a second after the resume (0.0 to 0.6 s measured, also with the test
// on two cores shared with six busy loops): a few seconds are allowed for a loaded machine, below the 5 s a
// server's silence takes away from a target.
const double kStickBackWithinS = 4;

struct StickSettling {
    double back = -1;   // seconds from the resume; -1 when it is not on the bus at the end
    double first = -1;  // the first look
    bool replugged = false;

    std::string describe() const {
        char text[160];
        snprintf(text, sizeof text, "the stick on the bus %.2f s after the resume (%s; first look at %.2f s)",
                 back,
                 back < 0    ? "not there at the end"
                 : replugged ? "plugged in then"
                             : "there from the first look",
                 first);
        return text;
    }
};

StickSettling watch_stick(qemu_peer::Qemu& qemu, std::chrono::steady_clock::time_point resumed) {
    const auto seconds = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    };
    StickSettling settling;
    bool there = false;
    while (seconds() < kSettleWatchS) {
        const double at = seconds();
        const bool now = stick_on(qemu);
        settling.first = settling.first < 0 ? at : settling.first;
        settling.replugged |= !now;
        if (now && !there) {
            settling.back = at;
        }
        there = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!there) {
        settling.back = -1;
    }
    return settling;
}

class StickMigration : public testing::TestWithParam<MoveCase> {};

// The guest reads the stick in passes (on and on, or it has read it and rests) while it moves to another QEMU
// on the desktop machine: the stick the person mapped is redirected to the guest at the target, whichever way
// QEMU ends the move, and the tray says so. Where QEMU made its usb-redir anew there (a second hello, or none
// at all, when the session's channel is linked again), the guest sees the stick go and come back as a new
// one, and a read under way fails (what the guest still read is told, not asserted); an unmap and a map as
// soon as the channels are at the target bring it back the same way, and so does a target that took the
// source's stream for a new link while it loaded. Reset at the target, the guest boots
// from the stick behind the client and reads it right. The source's end leaves the session running, the
// target's ends it with the receive error.
TEST_P(StickMigration, MappedStickStaysWithTheGuestAtTheTarget) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    KTW_REQUIRE_XVFB();
    const MoveCase& param = GetParam();
    const Move move = param.move;
    StickSession stick;
    fs::path disk = stick.home / "disk.img";
    // The guest reads on and on, or two passes.
    ASSERT_NO_FATAL_FAILURE(
        write_read_guest_disk(disk, param.reading ? kReadOnAndOn : 2, kMovingPassRequests));
    // The log's debug lines tell when the pre-connection to the target is done.
    setenv("KTWSESSION_LOG_LEVEL", "0", 1);
    const bool started = stick.start(disk, kDesktopMachine, {}, {});
    unsetenv("KTWSESSION_LOG_LEVEL");
    ASSERT_TRUE(started) << stick.failure;
    ASSERT_TRUE(stick.map()) << stick.failure;
    ASSERT_TRUE(session_process::wait_until(60 * 1000, [&] {
        const std::string serial = file_text(stick.serial);
        return param.reading ? count_of(serial, "KTW-USB-READ-OK") >= 2
                             : serial.find("KTW-USB-READ-DONE") != std::string::npos;
    })) << file_text(stick.serial);

    qemu_peer::Qemu target;
    const fs::path target_serial = stick.home / "target_serial.log";
    const int migration_port = qemu_peer::free_port();
    ASSERT_TRUE(target.start("disable-ticketing=on",
                             std::string(kDesktopMachine) + " -serial file:" + target_serial.string() +
                                 " -incoming tcp:127.0.0.1:" + std::to_string(migration_port),
                             move == Move::TARGET_PAUSED))
        << target.output();
    qemu_peer::Qemu& source = stick.qemu;
    session_process::TcpRelay relay(target.port);
    ASSERT_NE(0, relay.port());
    session_process::TcpRelay migration(migration_port);
    ASSERT_NE(0, migration.port());
    if (param.target_loads_late) {
        migration.hold(session_process::TcpRelay::CLIENT, session_process::TcpRelay::ALL, true);
    }
    auto runs = [](qemu_peer::Qemu& qemu) {
        return qemu.qmp(R"({"execute": "query-status"})").find("\"running\": true") != std::string::npos;
    };
    if (param.paused_before) {
        ASSERT_NE(std::string::npos, source.qmp(R"({"execute": "stop"})").find("\"return\""));
    }
    std::string reply;
    if (move == Move::SWITCH_HOST) {
        // The pre-connection gets no answer until the guest has moved.
        relay.hold(session_process::TcpRelay::SERVER, session_process::TcpRelay::ALL, true);
    } else {
        reply =
            source.qmp(R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 2000000}})");
        ASSERT_NE(std::string::npos, reply.find("\"return\"")) << reply;
    }
    reply = source.qmp(
        R"({"execute": "client_migrate_info", "arguments": {"protocol": "spice", "hostname": "127.0.0.1", "port": )" +
        std::to_string(relay.port()) + "}}");
    ASSERT_NE(std::string::npos, reply.find("\"return\"")) << reply;
    if (move != Move::SWITCH_HOST) {
        ASSERT_TRUE(stick.session->wait_log("KTWSession: connected {Migrate::run", 60 * 1000))
            << stick.session->log();
    }
    if (move == Move::SESSION_LATE) {
        relay.hold(session_process::TcpRelay::CLIENT, kMainChannel, true);
    }
    reply = source.qmp(R"({"execute": "migrate", "arguments": {"uri": "tcp:127.0.0.1:)" +
                       std::to_string(migration.port()) + "\"}}");
    ASSERT_NE(std::string::npos, reply.find("\"return\"")) << reply;
    std::chrono::steady_clock::time_point resumed;
    if (move == Move::TARGET_PAUSED) {
        ASSERT_TRUE(session_process::wait_until(120 * 1000, [&] {
            return source.qmp(R"({"execute": "query-migrate"})").find("\"completed\"") != std::string::npos;
        })) << source.qmp(R"({"execute": "query-migrate"})");
        if (param.late_s) {
            ASSERT_TRUE(stick.session->wait_log("migrate end", 60 * 1000)) << stick.session->log();
            std::this_thread::sleep_for(std::chrono::seconds(param.late_s));
        }
        ASSERT_TRUE(target.resume());
        resumed = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(stick.session->wait_log(move == Move::SWITCH_HOST ? "switch host" : "migrate end", 60 * 1000))
        << stick.session->log();
    // The session goes to the new host at once, whether or not its machine still loads the guest.
    relay.hold(session_process::TcpRelay::SERVER, session_process::TcpRelay::ALL, false);
    if (param.target_loads_late) {
        ASSERT_TRUE(session_process::wait_until(60 * 1000, [&] {
            return count_of(stick.session->log(), "Usb Compress") >= 2;
        })) << stick.session->log();
        migration.hold(session_process::TcpRelay::CLIENT, session_process::TcpRelay::ALL, false);
    }
    if (param.remap) {
        ASSERT_TRUE(stick.session->wait_log("connecting all channels after migration", 60 * 1000))
            << stick.session->log();
        ASSERT_TRUE(tray_command(stick.fifo, 16, 1));
        ASSERT_TRUE(session_process::wait_until(30 * 1000, [&] {
            return last_report(stick.reports) == "1 5";
        })) << file_text(stick.reports);
        ASSERT_TRUE(tray_command(stick.fifo, 15, 1));
    }
    ASSERT_TRUE(session_process::wait_until(60 * 1000, [&] { return runs(target); })) << target.output();
    relay.hold(session_process::TcpRelay::CLIENT, kMainChannel, false);
    if (move == Move::TARGET_PAUSED && !param.remap) {
        const StickSettling settled = watch_stick(target, resumed);
        printf("%s: resumed %d s after the move; %s\n", param.name, param.late_s, settled.describe().c_str());
        EXPECT_TRUE(settled.back >= 0 && settled.back <= kStickBackWithinS) << settled.describe() << "\n"
                                                                            << usb_devices(target) << "\n"
                                                                            << stick.session->log();
    }
    source.stop();

    // The tray says the stick is redirected, and it is on the target's bus (the tablet is on the same
    // controller at the same speed). QEMU shows it there also from the state the source sent, before the
    // session serves it.
    EXPECT_TRUE(session_process::wait_until(
        60 * 1000,
        [&] {
            return last_report(stick.reports) == "1 3" &&
                   usb_devices(target).find("480 Mb/s, Product USB Redirection Device") != std::string::npos;
        }))
        << usb_devices(target) << "\n"
        << file_text(stick.reports) << "\n"
        << stick.session->log();
    // What the guest read at the target before its reset is never wrong, and a guest that was reading through
    // the move goes on reading or is told that the read the move cut failed: no request waits for good.
    if (param.reading) {
        EXPECT_TRUE(session_process::wait_until(30 * 1000,
                                                [&] {
                                                    const std::string text = file_text(target_serial);
                                                    return text.find("KTW-USB-READ-OK") !=
                                                               std::string::npos ||
                                                           text.find("-FAILED") != std::string::npos;
                                                }))
            << "target: " << file_text(target_serial) << "\n"
            << stick.session->log();
    }
    // Stopped first, so that what the guest read before its reset is all told before the reset, and no pass
    // of it counts as one after.
    ASSERT_NE(std::string::npos, target.qmp(R"({"execute": "stop"})").find("\"return\""));
    const std::string moved = file_text(target_serial);
    EXPECT_EQ(moved.find("-BAD"), std::string::npos) << moved;
    printf("%s: %zu passes read at the target before its reset%s; the USB channel linked again %zu times\n",
           param.name, count_of(moved, "KTW-USB-READ-OK"),
           moved.find("FAILED") != std::string::npos ? ", then a read failed" : "",
           count_of(stick.session->log(), "linked again"));
    if (param.late_s) {
        // A target kept paused is linked again every few seconds: after the first of those links, what they
        // log (the link's line among them) goes at the debug level.
        const std::string log = stick.session->log();
        EXPECT_GE(count_of(log, "links again: the server's side of the usbredir stream is made anew"), 5u)
            << log;
        EXPECT_LE(count_of(log, "[INFO ] [VDI]KTWSession: Usb Compress"), 3u) << log;
    }

    // Reset at the target, the guest boots from the stick behind the client and reads it right.
    ASSERT_NE(std::string::npos, target.qmp(R"({"execute": "system_reset"})").find("\"return\""));
    ASSERT_TRUE(target.resume());
    auto reads_after_reset = [&] {
        const std::string text = file_text(target_serial).substr(moved.size());
        return text.find("-FAILED") == std::string::npos && text.find("-BAD") == std::string::npos
                   ? count_of(text, "KTW-USB-READ-OK")
                   : 0;
    };
    EXPECT_TRUE(session_process::wait_until(60 * 1000, [&] { return reads_after_reset() >= 2; }))
        << "target: " << file_text(target_serial) << "\n"
        << target.output() << "\n"
        << stick.session->log();
    EXPECT_TRUE(stick.session->running());
    target.stop();
    EXPECT_EQ(6, stick.session->wait_exit(60 * 1000)) << stick.session->log();
}

INSTANTIATE_TEST_SUITE_P(
    UsbQemu, StickMigration,
    testing::Values(
        MoveCase{"SessionLateAtTheTarget", Move::SESSION_LATE, true, false, false},
        MoveCase{"SwitchHost", Move::SWITCH_HOST, true, false, false},
        MoveCase{"SwitchHostWithTheStickAtRestToATargetStillLoading", Move::SWITCH_HOST, false, false, true},
        MoveCase{"TargetStartedPaused", Move::TARGET_PAUSED, true, false, false},
        MoveCase{"TargetStartedPausedAndTheStickMappedAgain", Move::TARGET_PAUSED, true, true, false},
        MoveCase{"TargetResumedLate", Move::TARGET_PAUSED, true, false, false, 15},
        MoveCase{"GuestPausedBeforeTheMoveAndResumedLate", Move::TARGET_PAUSED, false, false, false, 15,
                 true}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

// ---- Chains of moves ----

// One QEMU of a chain of moves: the desktop machine started paused, waiting for the guest's state on a port
// of its own, its serial output in a file of the test's.
struct ChainHost {
    qemu_peer::Qemu qemu;
    fs::path serial;
    int migration_port = qemu_peer::free_port();
};

// The guest moves from `from` to a new QEMU started for it in `to`: the session is told of the target and
// pre-connects (its n-th pre-connection, its log counting them), then QEMU moves the guest and says the move
// completed. The target is left paused.
bool move_guest(StickSession& stick, qemu_peer::Qemu& from, ChainHost& to, const fs::path& serial, int n,
                std::string& failure, int via_port = 0) {
    to.serial = serial;
    if (!to.qemu.start("disable-ticketing=on",
                       std::string(kDesktopMachine) + " -serial file:" + serial.string() +
                           " -incoming tcp:127.0.0.1:" + std::to_string(to.migration_port),
                       true)) {
        failure = to.qemu.output();
        return false;
    }
    std::string slow =
        from.qmp(R"({"execute": "migrate-set-parameters", "arguments": {"max-bandwidth": 2000000}})");
    if (slow.find("\"return\"") == std::string::npos) {
        failure = "migrate-set-parameters: " + slow;
        return false;
    }
    std::string reply = from.qmp(
        R"({"execute": "client_migrate_info", "arguments": {"protocol": "spice", "hostname": "127.0.0.1", "port": )" +
        std::to_string(to.qemu.port) + "}}");
    if (reply.find("\"return\"") == std::string::npos) {
        failure = "client_migrate_info: " + reply;
        return false;
    }
    if (!session_process::wait_until(60 * 1000, [&] {
            return count_of(stick.session->log(), "KTWSession: connected {Migrate::run") >= size_t(n);
        })) {
        failure = "no pre-connection\n" + stick.session->log();
        return false;
    }
    reply = from.qmp(R"({"execute": "migrate", "arguments": {"uri": "tcp:127.0.0.1:)" +
                     std::to_string(via_port ? via_port : to.migration_port) + "\"}}");
    if (reply.find("\"return\"") == std::string::npos) {
        failure = "migrate: " + reply;
        return false;
    }
    if (!session_process::wait_until(120 * 1000, [&] {
            return from.qmp(R"({"execute": "query-migrate"})").find("\"completed\"") != std::string::npos;
        })) {
        failure = "the move did not complete: " + from.qmp(R"({"execute": "query-migrate"})");
        return false;
    }
    return true;
}

struct ChainCase {
    const char* name;
    // The guest, at rest on the stick, is paused before the first move and stays so at the first target;
    // the last is let run late_s seconds after the second move completed. (Paused while it read, it meets
    // QEMU 7.2's own abort in about half the runs: the first target takes the stick away as it loads the
    // machine, its controller keeps what the firmware set up for the stick, the last one hands that to the
    // stick plugged in again there, and the guest's next transfer on it ends QEMU, hw/usb/core.c:427. QEMU
    // alone does the same with its usb-storage.) Otherwise each target is let run as its move completes, as
    // VM managers do, and the second move starts late_s seconds after the stick is back in the guest at the
    // first target.
    bool paused;
    int late_s;
    // The last target gets the guest's state only once the session has linked its USB channel there again:
    // that link reaches it while it still loads the machine.
    bool loads_late = false;
};

std::ostream& operator<<(std::ostream& out, const ChainCase& c) {
    return out << c.name;
}

class StickChain : public testing::TestWithParam<ChainCase> {};

// The guest moves twice with the stick: the stick the person mapped is in the guest of the last target once
// that runs, within a few seconds of its resume (kept, or plugged in again), the tray says so, and no QEMU on
// the way aborts. Reset there, the guest boots from the stick behind the client and reads it right.
TEST_P(StickChain, MappedStickEndsUpWithTheGuestAtTheLastTarget) {
    KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
    KTW_REQUIRE_XVFB();
    const ChainCase& param = GetParam();
    StickSession stick;
    fs::path disk = stick.home / "disk.img";
    // The guest reads on and on; paused, it has read the stick twice and rests (see ChainCase).
    ASSERT_NO_FATAL_FAILURE(
        write_read_guest_disk(disk, param.paused ? 2 : kReadOnAndOn, kMovingPassRequests));
    setenv("KTWSESSION_LOG_LEVEL", "0", 1);
    const bool started = stick.start(disk, kDesktopMachine, {}, {});
    unsetenv("KTWSESSION_LOG_LEVEL");
    ASSERT_TRUE(started) << stick.failure;
    ASSERT_TRUE(stick.map()) << stick.failure;
    ASSERT_TRUE(session_process::wait_until(60 * 1000, [&] {
        const std::string serial = file_text(stick.serial);
        return param.paused ? serial.find("KTW-USB-READ-DONE") != std::string::npos
                            : count_of(serial, "KTW-USB-READ-OK") >= 2;
    })) << file_text(stick.serial);
    if (param.paused) {
        ASSERT_NE(std::string::npos, stick.qemu.qmp(R"({"execute": "stop"})").find("\"return\""));
    }

    ChainHost first, last;
    std::string failure;
    ASSERT_TRUE(move_guest(stick, stick.qemu, first, stick.home / "first_serial.log", 1, failure)) << failure;
    if (!param.paused) {
        ASSERT_TRUE(first.qemu.resume());
    }
    ASSERT_TRUE(stick.session->wait_log("connecting all channels after migration", 60 * 1000))
        << stick.session->log();
    stick.qemu.stop();
    if (!param.paused) {
        ASSERT_TRUE(session_process::wait_until(30 * 1000, [&] { return stick_on(first.qemu); }))
            << usb_devices(first.qemu) << "\n"
            << stick.session->log();
        // The firmware takes up a stick plugged in again only at a reset. One it never took up, moved again,
        // aborts QEMU 7.2 at the next target as soon as that runs, whoever plugged it in (its own usb-storage
        // does the same).
        ASSERT_NE(std::string::npos, first.qemu.qmp(R"({"execute": "system_reset"})").find("\"return\""));
        const size_t reset_at = file_text(first.serial).size();
        ASSERT_TRUE(session_process::wait_until(
            60 * 1000,
            [&] { return count_of(file_text(first.serial).substr(reset_at), "KTW-USB-READ-OK") >= 1; }))
            << file_text(first.serial) << "\n"
            << stick.session->log();
        std::this_thread::sleep_for(std::chrono::seconds(param.late_s));
    }
    session_process::TcpRelay state(last.migration_port);
    ASSERT_NE(0, state.port());
    if (param.loads_late) {
        state.hold(session_process::TcpRelay::CLIENT, session_process::TcpRelay::ALL, true);
    }
    const size_t links_before = count_of(stick.session->log(), "linked again");
    ASSERT_TRUE(move_guest(stick, first.qemu, last, stick.home / "last_serial.log", 2, failure, state.port()))
        << failure;
    if (param.loads_late) {
        ASSERT_TRUE(session_process::wait_until(60 * 1000, [&] {
            return count_of(stick.session->log(), "linked again") > links_before;
        })) << stick.session->log();
        state.hold(session_process::TcpRelay::CLIENT, session_process::TcpRelay::ALL, false);
        ASSERT_TRUE(session_process::wait_until(60 * 1000, [&] {
            return last.qemu.qmp(R"({"execute": "query-status"})").find("inmigrate") == std::string::npos;
        })) << last.qemu.qmp(R"({"execute": "query-status"})");
    }
    if (param.paused) {
        ASSERT_TRUE(session_process::wait_until(60 * 1000, [&] {
            return count_of(stick.session->log(), "connecting all channels after migration") >= 2;
        })) << stick.session->log();
        std::this_thread::sleep_for(std::chrono::seconds(param.late_s));
    }
    ASSERT_TRUE(last.qemu.resume()) << last.qemu.output();
    const StickSettling settled = watch_stick(last.qemu, std::chrono::steady_clock::now());
    printf("%s: %s\n", param.name, settled.describe().c_str());
    first.qemu.stop();
    EXPECT_TRUE(settled.back >= 0 && settled.back <= kStickBackWithinS) << settled.describe() << "\n"
                                                                        << usb_devices(last.qemu) << "\n"
                                                                        << last.qemu.output() << "\n"
                                                                        << stick.session->log();
    EXPECT_TRUE(session_process::wait_until(30 * 1000, [&] { return last_report(stick.reports) == "1 3"; }))
        << file_text(stick.reports);

    ASSERT_NE(std::string::npos, last.qemu.qmp(R"({"execute": "system_reset"})").find("\"return\""))
        << last.qemu.output();
    const size_t before = file_text(last.serial).size();
    EXPECT_TRUE(session_process::wait_until(
        60 * 1000, [&] { return count_of(file_text(last.serial).substr(before), "KTW-USB-READ-OK") >= 2; }))
        << "target: " << file_text(last.serial) << "\n"
        << last.qemu.output() << "\n"
        << stick.session->log();
    EXPECT_TRUE(stick.session->running());
    last.qemu.stop();
    EXPECT_EQ(6, stick.session->wait_exit(60 * 1000)) << stick.session->log();
}

INSTANTIATE_TEST_SUITE_P(UsbQemu, StickChain,
                         testing::Values(ChainCase{"EachTargetResumedAsItsMoveCompletes", false, 0},
                                         ChainCase{"LastTargetStillLoadingAtTheLink", false, 0, true},
                                         ChainCase{"GuestKeptPausedThroughBothMoves", true, 5}),
                         [](const testing::TestParamInfo<ChainCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
