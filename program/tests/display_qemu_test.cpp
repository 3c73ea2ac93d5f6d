// The remote desktop in the session window: the real KTWSession program on a private X server against QEMU's
// SPICE server running the demo guest, one server per image-compression setting. The window's pixels, read
// back from the X server, must equal QEMU's own screendump pixel for pixel under every lossless setting, and
// come within a stated PSNR of it when the server sends JPEG. QEMU and the program are stopped by their
// process ids, also when a row fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "program/testing/session_process.h"
#include "qemu_peer.h"
#include "transport/testing/tunnel_gateway.h"
#include "transport/tunnel/core_component_loader.h"
#include "winapi/testing/peer_programs.h"
#include "winapi/testing/xvfb_server.h"
#include "winapi/windows.h"

namespace {

namespace fs = std::filesystem;
using namespace session_process;

// Lossy rows: the lowest peak signal-to-noise ratio accepted, in dB.
const double kJpegMinPsnr = 30.0;

struct Setting {
    const char* name;
    const char* spice_options;
    bool lossless;
};

std::ostream& operator<<(std::ostream& out, const Setting& setting) {
    return out << setting.name;
}

const Setting kSettings[] = {
    {"off", "image-compression=off", true},
    {"quic", "image-compression=quic", true},
    {"lz", "image-compression=lz", true},
    {"glz", "image-compression=glz", true},
    {"auto_glz", "image-compression=auto_glz", true},
    {"zlib_glz", "image-compression=glz,zlib-glz-wan-compression=always", true},
    {"jpeg", "image-compression=auto_glz,jpeg-wan-compression=always", false},
};

class DisplayQemuTest : public testing::TestWithParam<Setting> {
protected:
    void SetUp() override {
        KTW_REQUIRE_PROGRAM("qemu-system-x86_64");
        KTW_REQUIRE_XVFB();
        home = fs::temp_directory_path() /
               ("ktw_display_qemu_" + std::to_string(getpid()) + "_" + GetParam().name);
        fs::create_directories(home / "run");
        fs::permissions(home / "run", fs::perms::owner_all);
        display = XOpenDisplay(test_support::xvfb_display().c_str());
        ASSERT_NE(nullptr, display);
    }
    void TearDown() override {
        if (display) {
            XCloseDisplay(display);
        }
        qemu.stop();
        std::error_code ignored;
        fs::remove_all(home, ignored);
    }

    // One look at the guest's screen beside the session window: false until the window is there and the demo
    // picture is drawn (its title row is not black any more), else *result compares them and *title is the
    // window's.
    bool compare_window(Comparison* result, std::string* title) {
        qemu_peer::Screen screen;
        Window window = find_session_window(display);
        qemu_peer::Qemu& server = shown_server ? *shown_server : qemu;
        if (!window || !server.screendump(screen) || screen.width != 640 || screen.height != 400) {
            return false;
        }
        bool drawn = false;
        for (int x = 0; x < screen.width && !drawn; x++) {
            drawn = screen.pixel(x, 150) != 0;
        }
        std::vector<uint32_t> pixels = window_pixels(display, window, screen.width, screen.height);
        if (!drawn || pixels.empty()) {
            return false;
        }
        *result = compare(screen, pixels);
        *title = window_title(display, window);
        return true;
    }

    // Looks until the window is a match by `matches` or the session ends, 30 s at most; true once the window
    // was compared at all (*last holds the latest comparison, *title the window's title).
    template <typename Matches>
    bool wait_for_window(Session& session, Matches matches, Comparison* last, std::string* title) {
        bool compared = false;
        wait_until(30000, [&] {
            if (!session.running()) {
                return true;
            }
            if (!compare_window(last, title)) {
                return false;
            }
            compared = true;
            return matches(*last);
        });
        return compared;
    }

    fs::path home;
    Display* display = nullptr;
    qemu_peer::Qemu qemu;
    // The server whose screen the window must show; null: qemu.
    qemu_peer::Qemu* shown_server = nullptr;
};

TEST_P(DisplayQemuTest, SessionWindowShowsTheGuestScreen) {
    const Setting& setting = GetParam();
    ASSERT_TRUE(
        qemu.start(std::string("disable-ticketing=on,") + setting.spice_options,
                   "-drive file=" + qemu_peer::demo_guest_image() + ",format=raw,if=floppy,readonly=on"))
        << qemu.output();
    Session session(home.string(), qemu.port);

    // The guest draws its picture once; the window follows. Both are read until they agree (or come close
    // enough for a lossy row), 30 s at most.
    Comparison last;
    std::string title;
    bool compared = wait_for_window(
        session,
        [&](const Comparison& c) { return setting.lossless ? c.differing == 0 : c.psnr >= kJpegMinPsnr; },
        &last, &title);
    ASSERT_TRUE(session.running()) << "the session ended";
    ASSERT_TRUE(compared) << "no session window of the guest's size appeared";
    // "debug ip A port P vmid 1": the title carries the VM id and the screen.
    EXPECT_EQ("QELT-VMID:1 SCREEN:0", title);
    if (setting.lossless) {
        EXPECT_EQ(0u, last.differing) << "pixels differing from the screendump";
    } else {
        EXPECT_GE(last.psnr, kJpegMinPsnr);
        printf("%s: PSNR %.1f dB, %zu pixels differ\n", setting.name, last.psnr, last.differing);
    }
}

// Two QXL devices: the server offers a second display channel (and its cursor channel). The session connects
// the first display only, says so in its log, and its window still equals the first head's screendump.
class DisplayQemuTwoHeadsTest : public DisplayQemuTest {};

TEST_P(DisplayQemuTwoHeadsTest, ShowsTheFirstDisplayAndSkipsTheSecond) {
    ASSERT_TRUE(qemu.start(
        "disable-ticketing=on,image-compression=off",
        "-device qxl -drive file=" + qemu_peer::demo_guest_image() + ",format=raw,if=floppy,readonly=on"))
        << qemu.output();
    Session session(home.string(), qemu.port);
    ASSERT_TRUE(session.wait_log("skip create channel(2,1)", 30000)) << session.log();
    EXPECT_NE(std::string::npos, session.log().find("skip create channel(4,1)")) << session.log();

    Comparison last;
    std::string title;
    bool compared = wait_for_window(
        session, [](const Comparison& c) { return c.differing == 0; }, &last, &title);
    ASSERT_TRUE(session.running()) << "the session ended";
    ASSERT_TRUE(compared) << "no session window of the first head's size appeared";
    EXPECT_EQ(0u, last.differing) << "pixels differing from the first head's screendump";
    EXPECT_EQ(std::string::npos, session.log().find("display 1:")) << "a second display was made";
}

// CHECKDIFF: every checked draw also runs on a software check canvas and the two are compared. Against the
// real server nothing differs (GLZ images are decoded once, for the real canvas, and only taken again by the
// check canvas); with one difference planted (a test-only hook of the comparison) the first comparison
// reports it on standard error. Either way the window shows the guest's screen.
class DisplayQemuCheckDiffTest : public DisplayQemuTest {};

TEST_P(DisplayQemuCheckDiffTest, ComparesEveryCheckedDrawAndReportsADifference) {
    ASSERT_TRUE(
        qemu.start(std::string("disable-ticketing=on,") + GetParam().spice_options,
                   "-drive file=" + qemu_peer::demo_guest_image() + ",format=raw,if=floppy,readonly=on"))
        << qemu.output();
    for (bool planted : {false, true}) {
        SCOPED_TRACE(planted ? "planted difference" : "no difference");
        fs::remove(home / "stderr.txt");
        Session::Options options;
        // The SPICE-style debug lines (each compared box) go to standard error too.
        options.environment = {{"CHECKDIFF", "1"}, {"SPICE_DEBUG_LEVEL", "4"}};
        if (planted) {
            options.environment.push_back({"KTW_TEST_CHECKDIFF_PLANT", "1"});
        }
        options.capture_stderr = true;
        Session session(home.string(), qemu.port, options);
        Comparison last;
        std::string title;
        bool compared = wait_for_window(
            session, [](const Comparison& c) { return c.differing == 0; }, &last, &title);
        ASSERT_TRUE(session.running()) << "the session ended";
        ASSERT_TRUE(compared) << "no session window of the guest's size appeared";
        EXPECT_EQ(0u, last.differing) << "pixels differing from the screendump";
        EXPECT_TRUE(session.wait_log("display 0: check sw", 10000)) << session.log();
        if (planted) {
            EXPECT_TRUE(wait_until(10000, [&] {
                return session.stderr_text().find("RedPixmap::equal: equal fails at (+") != std::string::npos;
            })) << session.stderr_text();
        } else {
            // The picture is complete: every draw of it has been compared.
            EXPECT_EQ(std::string::npos, session.stderr_text().find("equal fails")) << session.stderr_text();
            EXPECT_NE(std::string::npos, session.stderr_text().find("equal: l:")) << "no draw was compared";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ImageCompression, DisplayQemuCheckDiffTest,
                         testing::Values(kSettings[0], kSettings[3]),
                         [](const testing::TestParamInfo<Setting>& info) {
                             return std::string(info.param.name);
                         });

// The maker's tunnel end to end: the registry (the program's, through KTW_REGISTRY_DIR) enforces the tunnel
// and names the core component's stand-in, which points the program at a gateway of the test's; the gateway
// relays to QEMU and compresses its records towards the client, zlib or LZO1B by row. Every channel the
// session connects goes through the gateway, and the window equals the guest's screen.
class DisplayQemuTunnelTest : public DisplayQemuTest {
protected:
    static void set_value(HKEY root, const std::u16string& path, const char16_t* name, DWORD type,
                          const void* data, DWORD size) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    static void set_text(HKEY root, const std::u16string& path, const std::u16string& text) {
        set_value(root, path, nullptr, REG_SZ, text.c_str(), DWORD((text.size() + 1) * sizeof(char16_t)));
    }
    void TearDown() override {
        unsetenv("KTW_REGISTRY_DIR");
        unsetenv("KTW_TUNNEL_STUB_GATEWAY_PORT");
        DisplayQemuTest::TearDown();
    }
};

TEST_P(DisplayQemuTunnelTest, EveryChannelGoesThroughTheGatewayAndTheWindowShowsTheGuest) {
    tunnel_test::GatewayOptions options;
    options.compression = std::string(GetParam().name) == "zlib" ? tunnel_test::Compression::zlib
                                                                 : tunnel_test::Compression::lzo1b;
    tunnel_test::TunnelGateway gateway(options);
    fs::path registry = home / "registry";
    fs::create_directories(registry);
    setenv("KTW_REGISTRY_DIR", registry.c_str(), 1);
    setenv("KTW_TUNNEL_STUB_GATEWAY_PORT", std::to_string(gateway.port()).c_str(), 1);
    const std::u16string clsid = u"{5C1D0E7A-3B92-4F60-8A1D-2E7B9C4F6A13}";
    set_text(HKEY_CLASSES_ROOT, std::u16string(CORE_COM_PROGID) + u"\\CLSID", clsid);
    std::string stub = TUNNEL_CORE_STUB_PATH;
    set_text(HKEY_CLASSES_ROOT, u"CLSID\\" + clsid + u"\\InprocServer32",
             std::u16string(stub.begin(), stub.end()));
    DWORD enforce = 1;
    set_value(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Voranth\\VDI\\RemoteAppClient", u"EnforceProxy", REG_DWORD,
              &enforce, sizeof enforce);
    ASSERT_FALSE(HasFatalFailure());

    // A sound card, so that the playback and record channels are on the server's list too.
    ASSERT_TRUE(
        qemu.start("disable-ticketing=on,image-compression=off",
                   "-audiodev spice,id=snd0 -device intel-hda -device hda-duplex,audiodev=snd0 -drive file=" +
                       qemu_peer::demo_guest_image() + ",format=raw,if=floppy,readonly=on"))
        << qemu.output();
    Session session(home.string(), qemu.port);
    Comparison last;
    std::string title;
    bool compared = wait_for_window(
        session, [](const Comparison& c) { return c.differing == 0; }, &last, &title);
    ASSERT_TRUE(session.running()) << "the session ended\n" << session.log();
    ASSERT_TRUE(compared) << "no session window of the guest's size appeared\n" << session.log();
    EXPECT_EQ(0u, last.differing) << "pixels differing from the screendump";

    // Each channel's connection (main, display, inputs, cursor, playback, record) was one request to the
    // gateway, for QEMU's address.
    auto connections = [&] {
        std::string log = session.log();
        size_t count = 0;
        for (size_t at = log.find("连接成功("); at != std::string::npos; at = log.find("连接成功(", at + 1)) {
            count++;
        }
        return count;
    };
    EXPECT_TRUE(
        wait_until(10000, [&] { return connections() >= 6 && gateway.requests().size() == connections(); }))
        << connections() << " channels connected, " << gateway.requests().size() << " through the gateway\n"
        << session.log();
    for (const tunnel_test::GatewayRequest& request : gateway.requests()) {
        EXPECT_EQ("127.0.0.1", request.target_host);
        EXPECT_EQ(uint32_t(qemu.port), request.target_port);
    }
    EXPECT_EQ(0, gateway.client_faults());
    EXPECT_TRUE(session.running());
}

// The gateway's record compression by row; the server sends its images uncompressed, so that the records are
// large and many.
const Setting kTunnelSettings[] = {
    {"zlib", "image-compression=off", true},
    {"lzo1b", "image-compression=off", true},
};

INSTANTIATE_TEST_SUITE_P(Gateway, DisplayQemuTunnelTest, testing::ValuesIn(kTunnelSettings),
                         [](const testing::TestParamInfo<Setting>& info) {
                             return std::string(info.param.name);
                         });

// A CA of the test's own in dir (ca-cert.pem, ca-key.pem) and, in server_dir, a server certificate of
// 127.0.0.1 it signed with its key, under the names QEMU's x509-dir takes. False when openssl failed.
bool make_ca(const fs::path& dir, const std::string& name) {
    fs::create_directories(dir);
    std::string command =
        "cd '" + dir.string() +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -sha256 -subj '/O=KTW Test/CN=" + name +
        "' -keyout ca-key.pem -out ca-cert.pem -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

bool make_server_certificate(const fs::path& ca_dir, const fs::path& server_dir) {
    fs::create_directories(server_dir);
    std::string ca = ca_dir.string();
    std::string command =
        "cd '" + server_dir.string() +
        "' && openssl req -newkey rsa:2048 -nodes -sha256 -subj '/O=KTW Test/CN=spice-server' "
        "-keyout server-key.pem -out server.csr >/dev/null 2>&1 && printf "
        "'basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n' > "
        "server.ext && "
        "openssl x509 -req -in server.csr -CA '" +
        ca + "/ca-cert.pem' -CAkey '" + ca +
        "/ca-key.pem' -CAcreateserial -CAserial server.srl -days 2 -sha256 -extfile server.ext "
        "-out server-cert.pem >/dev/null 2>&1 && cp '" +
        ca + "/ca-cert.pem' ca-cert.pem";
    return std::system(command.c_str()) == 0;
}

// The guest moves from a QEMU with a plain port to one that listens on its TLS port only (the source names no
// plain port: 65535 in the migration's begin). The session's channels, whose security the start left open,
// follow over TLS, the target's certificate checked against the session's trust store: with a certificate
// of the trusted CA the session goes on and shows the target's guest (a key typed there shows in the
// window after the source is gone); with one of another CA the session ends with the TLS failure logged.
class DisplayQemuMigrationTest : public DisplayQemuTest {};

TEST_P(DisplayQemuMigrationTest, SessionFollowsTheGuestToATlsOnlyTarget) {
    KTW_REQUIRE_PROGRAM("openssl");
    struct Case {
        const char* name;
        bool trusted;
    };
    for (const Case& c :
         {Case{"certificate of the trusted CA", true}, Case{"certificate of another CA", false}}) {
        SCOPED_TRACE(c.name);
        // A home of its own for each session: its log and its trust store.
        fs::path session_home = home / (c.trusted ? "trusted" : "other");
        fs::create_directories(session_home / "run");
        fs::permissions(session_home / "run", fs::perms::owner_all);
        fs::path pki = session_home / "pki";
        ASSERT_TRUE(make_ca(pki / "trusted-ca", "KTW Trusted CA"));
        ASSERT_TRUE(make_ca(pki / "other-ca", "KTW Other CA"));
        ASSERT_TRUE(make_server_certificate(pki / (c.trusted ? "trusted-ca" : "other-ca"), pki / "target"));
        fs::path store = session_home / "data" / "ktwsession";
        fs::create_directories(store);
        fs::copy_file(pki / "trusted-ca" / "ca-cert.pem", store / "spice_truststore.pem",
                      fs::copy_options::overwrite_existing);

        const std::string guest =
            "-drive file=" + qemu_peer::demo_guest_image() + ",format=raw,if=floppy,readonly=on";
        qemu_peer::Qemu source;
        ASSERT_TRUE(source.start("disable-ticketing=on,image-compression=off", guest)) << source.output();
        qemu_peer::Qemu target;
        target.plain_port = false;
        int migration_port = qemu_peer::free_port();
        ASSERT_TRUE(
            target.start("disable-ticketing=on,image-compression=off,x509-dir=" + (pki / "target").string(),
                         guest + " -incoming tcp:127.0.0.1:" + std::to_string(migration_port)))
            << target.output();

        // The log's debug lines tell when the pre-connection to the target is done.
        setenv("KTWSESSION_LOG_LEVEL", "0", 1);
        Session session(session_home.string(), source.port);
        unsetenv("KTWSESSION_LOG_LEVEL");
        shown_server = &source;
        Comparison last;
        std::string title;
        ASSERT_TRUE(wait_for_window(
            session, [](const Comparison& c) { return c.differing == 0; }, &last, &title));
        ASSERT_TRUE(session.running()) << session.log();
        ASSERT_EQ(0u, last.differing);

        std::string reply = source.qmp(
            "{\"execute\": \"client_migrate_info\", \"arguments\": {\"protocol\": \"spice\", \"hostname\": "
            "\"127.0.0.1\", \"tls-port\": " +
            std::to_string(target.tls_port) + "}}");
        ASSERT_NE(std::string::npos, reply.find("\"return\"")) << reply;
        // The server does not wait for the client's pre-connection: the guest moves once it is done (or has
        // failed), else the server would send the client to the target by a host switch instead. It does so
        // too when the client's report reaches it only after the guest moved (a loaded machine).
        ASSERT_TRUE(session.wait_log(
            c.trusted ? "KTWSession: connected {Migrate::run" : "migration pre-connect failed: SSL Error",
            60000))
            << session.log();
        reply = source.qmp("{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"tcp:127.0.0.1:" +
                           std::to_string(migration_port) + "\"}}");
        ASSERT_NE(std::string::npos, reply.find("\"return\"")) << reply;

        if (c.trusted) {
            // The channels move over by the migration's end, or the session connects to the target anew
            // after a host switch.
            ASSERT_TRUE(wait_until(60000, [&] {
                std::string log = session.log();
                return log.find("connecting all channels after migration") != std::string::npos ||
                       log.find("connecting to the new host") != std::string::npos;
            })) << session.log();
            source.stop();
            shown_server = &target;
            ASSERT_TRUE(target.send_key({"k"}));
            bool compared = wait_for_window(
                session, [](const Comparison& c) { return c.differing == 0; }, &last, &title);
            EXPECT_TRUE(session.running()) << session.log();
            EXPECT_TRUE(compared);
            EXPECT_EQ(0u, last.differing) << "pixels differing from the target's screendump";
        } else {
            // The server then sends the client to the target by a host switch, which ends the session with
            // the error that kept it from the target.
            EXPECT_EQ(7, session.wait_exit(60000)) << session.log();
            EXPECT_EQ(std::string::npos, session.log().find("connecting all channels after migration"));
        }
        shown_server = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Lossless, DisplayQemuMigrationTest, testing::Values(kSettings[0]),
                         [](const testing::TestParamInfo<Setting>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Lossless, DisplayQemuTwoHeadsTest, testing::Values(kSettings[0]),
                         [](const testing::TestParamInfo<Setting>& info) {
                             return std::string(info.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(ImageCompression, DisplayQemuTest, testing::ValuesIn(kSettings),
                         [](const testing::TestParamInfo<Setting>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
