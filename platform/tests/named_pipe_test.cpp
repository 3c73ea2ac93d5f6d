/*
 * Drives WinListener, a named-pipe server, from real clients opened with CreateFileW, while the
 * listener's process loop runs on a LoopThread. The listener asks TestListener::create for one
 * TestConnection per client, binds the WinConnection to it, and the connection writes its greeting
 * and collects what arrives; tests then check both directions from the client's side. Callbacks
 * run on the loop thread, so the test thread polls through eventually and reads the shared state
 * under mutexes. The listener must exist before the loop thread starts, and TearDown stops the
 * loop before it destroys the listener and the connections.
 */
#include "platform/named_pipe.h"

#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/exception.h"
#include "runtime/testing/loop_helpers.h"
#include "winapi/windows.h"
// CreateFileW's path for pipe names, until CreateFileW itself leads there.

namespace {

// The process id together with a per-process counter gives every test its own pipe name, also
// across test processes that run at the same time.
std::string unique_name() {
    static int counter = 0;
    return "ktw-pipe-server-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

// Deterministic letter text: i = 0 gives 'a', i = 1 gives 'h', and the i / 26 term shifts each
// following block of 26 by one (i = 26 gives 'b'), so a chunk sent twice or out of place changes
// the text.
std::string pattern(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; i++) {
        text[i] = (char)('a' + (i * 7 + i / 26) % 26);
    }
    return text;
}

// A client program's end of the pipe.
class Client {
public:
    // Widening each char to a char16_t keeps only ASCII names intact, which unique_name produces.
    // OPEN_EXISTING with share mode 0 fails if no instance is waiting, and then connected() is
    // false.
    explicit Client(const std::string& name) {
        std::string full = "\\\\.\\pipe\\" + name;
        std::u16string wide(full.begin(), full.end());
        _pipe = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, NULL);
        // Manual-reset and initially unsignalled, the one event serves every overlapped read and
        // write, so a Client runs one operation at a time.
        _overlapped.hEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    }

    ~Client() {
        close();
        CloseHandle(_overlapped.hEvent);
    }

    bool connected() const { return _pipe != INVALID_HANDLE_VALUE; }

    void close() {
        if (_pipe != INVALID_HANDLE_VALUE) {
            CloseHandle(_pipe);
            _pipe = INVALID_HANDLE_VALUE;
        }
    }

    // Succeeds only when the overlapped write completes within two seconds and every byte of the
    // message was taken; an immediate failure other than ERROR_IO_PENDING returns false at once.
    bool write(const std::string& message) {
        DWORD bytes = 0;
        if (!WriteFile(_pipe, message.data(), (DWORD)message.size(), NULL, &_overlapped) &&
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        return WaitForSingleObject(_overlapped.hEvent, 2000) == WAIT_OBJECT_0 &&
               GetOverlappedResult(_pipe, &_overlapped, &bytes, FALSE) && bytes == message.size();
    }

    // Reads messages until `size` bytes came, or two seconds passed.
    std::string read_bytes(size_t size) {
        std::string text;
        std::vector<char> buffer(65536);
        while (text.size() < size) {
            DWORD bytes = 0;
            if (!ReadFile(_pipe, buffer.data(), (DWORD)buffer.size(), NULL, &_overlapped) &&
                GetLastError() != ERROR_IO_PENDING) {
                break;
            }
            if (WaitForSingleObject(_overlapped.hEvent, 2000) != WAIT_OBJECT_0) {
                CancelIo(_pipe);
                break;
            }
            if (!GetOverlappedResult(_pipe, &_overlapped, &bytes, FALSE)) {
                break;
            }
            text.append(buffer.data(), bytes);
        }
        return text;
    }

private:
    // INVALID_HANDLE_VALUE when opening failed or after close().
    HANDLE _pipe;
    OVERLAPPED _overlapped = {};
};

// Collects what its client sends and sends what it is given, resuming writes the pipe did not take.
class TestConnection : public NamedPipe::ConnectionInterface {
public:
    explicit TestConnection(std::string greeting, bool greet_in_two_writes)
        : _greeting(std::move(greeting)), _two_writes(greet_in_two_writes) {}

    // Takes ownership of the WinConnection. In the two-write mode each write must take its whole
    // text at once; otherwise the greeting is queued in _unsent and sent as far as the pipe takes
    // it. Reading right after drains whatever the client has sent already.
    void bind(WinConnection* connection) override {
        _connection.reset(connection);
        if (_two_writes) {
            // The second write only appends while the first is in flight, and nothing is written afterwards.
            write_some(_greeting.substr(0, 1));
            write_some(_greeting.substr(1));
        } else {
            _unsent = _greeting;
            write_unsent();
        }
        read_all();
    }

    // Resumes the greeting where the pipe last stopped taking it, then drains incoming data.
    void on_data() override {
        write_unsent();
        read_all();
    }

    // Locked because the test thread reads what the loop thread appends.
    std::string received() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _received;
    }

    bool failed() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _failed;
    }

    int writes_taken_short() const { return _short_writes; }

private:
    // Used only for the two-write greeting, where each write is expected to take all of its bytes.
    void write_some(const std::string& text) {
        int32_t taken = _connection->write((const uint8_t*)text.data(), (uint32_t)text.size());
        EXPECT_EQ(taken, (int32_t)text.size());
    }

    // Stops when a write takes nothing or fails, keeping the rest for the next on_data. A partial
    // take counts as one short write and drops the taken prefix; a greeting of BUFFER_SIZE + 1808
    // bytes is expected to be taken short exactly once.
    void write_unsent() {
        while (!_unsent.empty()) {
            int32_t taken = _connection->write((const uint8_t*)_unsent.data(), (uint32_t)_unsent.size());
            if (taken <= 0) {
                return;
            }
            if ((size_t)taken < _unsent.size()) {
                _short_writes++;
            }
            _unsent.erase(0, (size_t)taken);
        }
    }

    // Reads 1000 bytes at a time until a read returns zero (nothing more now) or a negative count,
    // which also marks the connection failed. The lock is taken only after each read, around the
    // update of the shared state.
    void read_all() {
        uint8_t buffer[1000];
        for (;;) {
            int32_t count = _connection->read(buffer, sizeof(buffer));
            std::lock_guard<std::mutex> lock(_mutex);
            if (count < 0) {
                _failed = true;
            }
            if (count <= 0) {
                return;
            }
            _received.append((const char*)buffer, (size_t)count);
        }
    }

    std::unique_ptr<WinConnection> _connection;
    std::string _greeting;
    bool _two_writes;
    // The part of the greeting the pipe has not taken yet.
    std::string _unsent;
    int _short_writes = 0;
    std::mutex _mutex;
    std::string _received;  // guarded by _mutex
    bool _failed = false;   // guarded by _mutex
};

// Hands the listener a new TestConnection per client, built with the greeting settings in force at
// that moment, and keeps each one alive in _connections.
class TestListener : public NamedPipe::ListenerInterface {
public:
    NamedPipe::ConnectionInterface* create() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _connections.emplace_back(new TestConnection(greeting, greet_in_two_writes));
        return _connections.back().get();
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _connections.size();
    }

    // at() throws for an index not created yet; the returned reference stays valid after the lock
    // is released because each connection lives in its own unique_ptr, whatever the vector does.
    TestConnection& connection(size_t i) {
        std::lock_guard<std::mutex> lock(_mutex);
        return *_connections.at(i);
    }

    // Not locked: TearDown calls it only after the loop thread has ended and the listener is gone.
    void clear() { _connections.clear(); }

    // Read by create(), so set it before start().
    std::string greeting;
    bool greet_in_two_writes = false;

private:
    std::mutex _mutex;
    std::vector<std::unique_ptr<TestConnection>> _connections;
};

}  // namespace

// Exposes WinListener's private _pipe, the pipe instance waiting for the next client.
struct WinListenerTestPeer {
    static HANDLE waiting_pipe(WinListener& listener) { return listener._pipe; }
};

namespace {

class NamedPipeServerTest : public testing::Test {
protected:
    // The listener is built on the test thread before the loop thread starts running its loop.
    void start() {
        _listener.reset(new WinListener(_name.c_str(), _interface, _loop_thread.loop));
        _loop_thread.start();
    }

    // Quits and joins the loop thread first, so no callback runs while the listener and then the
    // connections are destroyed.
    void TearDown() override {
        int exit_code;
        _loop_thread.loop.quit(0);
        ASSERT_TRUE(_loop_thread.ended(&exit_code));
        _listener.reset();
        _interface.clear();
    }

    std::string _name = unique_name();
    TestListener _interface;
    LoopThread _loop_thread;
    std::unique_ptr<WinListener> _listener;
};

TEST_F(NamedPipeServerTest, EachClientGetsItsOwnConnectionBothWays) {
    _interface.greeting = "welcome";
    start();
    Client first(_name);
    ASSERT_TRUE(first.connected());
    // The connection is created on the loop thread, so the test waits for it instead of expecting
    // it right away.
    ASSERT_TRUE(eventually([&] { return _interface.count() == 1; }));
    EXPECT_EQ(first.read_bytes(7), "welcome");
    ASSERT_TRUE(first.write("from the first"));
    EXPECT_TRUE(eventually([&] { return _interface.connection(0).received() == "from the first"; }));

    Client second(_name);
    ASSERT_TRUE(second.connected());
    ASSERT_TRUE(eventually([&] { return _interface.count() == 2; }));
    ASSERT_TRUE(second.write("from the second"));
    EXPECT_TRUE(eventually([&] { return _interface.connection(1).received() == "from the second"; }));
    // Data from the second client must not reach the first client's connection.
    EXPECT_EQ(_interface.connection(0).received(), "from the first");
}

TEST_F(NamedPipeServerTest, ClientsThatCameWhileTheLoopWasBusyAreServedAndAnInstanceWaitsAfter) {
    start();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Blocks the loop thread until release is set, so both clients connect while nothing serves
    // the pipe.
    post(_loop_thread.loop, [released](AbstractProcessLoop&) { released.wait(); });

    // The first takes the waiting instance; the second is already there when the next instance starts to
    // wait.
    Client first(_name);
    Client second(_name);
    ASSERT_TRUE(first.connected() && second.connected());
    release.set_value();
    ASSERT_TRUE(eventually([&] { return _interface.count() == 2; }));

    Client third(_name);
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(eventually([&] { return _interface.count() == 3; }));
    ASSERT_TRUE(second.write("two"));
    ASSERT_TRUE(third.write("three"));
    EXPECT_TRUE(eventually([&] {
        std::string all = _interface.connection(0).received() + _interface.connection(1).received() +
                          _interface.connection(2).received();
        // "two" and "three" are 3 + 5 = 8 bytes, whichever connections they reached.
        return all.size() == 8;
    }));
}

TEST_F(NamedPipeServerTest, MessageLongerThanTheReadBufferArrivesWhole) {
    start();
    Client client(_name);
    ASSERT_TRUE(eventually([&] { return _interface.count() == 1; }));
    // More than three times the buffer size, so the message arrives over several reads and on_data
    // calls.
    std::string message = pattern(3 * PipeBuffer::BUFFER_SIZE + 123);
    ASSERT_TRUE(client.write(message));
    // Waits for at least the full length, then checks the bytes, so a longer or wrong text fails
    // the next line instead of timing out.
    ASSERT_TRUE(eventually([&] { return _interface.connection(0).received().size() >= message.size(); }));
    EXPECT_TRUE(_interface.connection(0).received() == message);
}

TEST_F(NamedPipeServerTest, WriteLongerThanTheBufferIsTakenInTurns) {
    _interface.greeting = pattern(PipeBuffer::BUFFER_SIZE + 1808);
    start();
    Client client(_name);
    ASSERT_TRUE(eventually([&] { return _interface.count() == 1; }));
    std::string got = client.read_bytes(_interface.greeting.size());
    EXPECT_TRUE(got == _interface.greeting) << got.size();
    // The first write takes only part of the greeting and the rest goes through in a later turn.
    EXPECT_EQ(_interface.connection(0).writes_taken_short(), 1);
}

TEST_F(NamedPipeServerTest, BytesAppendedWhileAWriteWasInFlightAreSent) {
    _interface.greeting = "ab";
    _interface.greet_in_two_writes = true;
    start();
    Client client(_name);
    EXPECT_EQ(client.read_bytes(2), "ab");
}

TEST_F(NamedPipeServerTest, ListenerWaitsAgainAfterAFailedConnect) {
    _listener.reset(new WinListener(_name.c_str(), _interface, _loop_thread.loop));
    // The connect was started on this thread, so this cancels it: it completes with a failure.
    HANDLE cancelled = WinListenerTestPeer::waiting_pipe(*_listener);
    ASSERT_TRUE(CancelIo(cancelled));
    // The loop starts only after the cancel, so the listener meets the failed connect first.
    _loop_thread.start();
    // A client that came before the listener saw the failure would meet the failed instance.
    auto waiting_pipe = [this] {
        std::promise<HANDLE> pipe;
        post(_loop_thread.loop,
             [&](AbstractProcessLoop&) { pipe.set_value(WinListenerTestPeer::waiting_pipe(*_listener)); });
        return pipe.get_future().get();
    };
    // The listener must have replaced the cancelled instance with a new one before a client may
    // connect.
    ASSERT_TRUE(eventually([&] { return waiting_pipe() != cancelled; }));

    Client client(_name);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(eventually([&] { return _interface.count() == 1; }));
    ASSERT_TRUE(client.write("after the failure"));
    EXPECT_TRUE(eventually([&] { return _interface.connection(0).received() == "after the failure"; }));
}

TEST_F(NamedPipeServerTest, ClientThatLeavesFailsTheNextRead) {
    start();
    Client client(_name);
    ASSERT_TRUE(eventually([&] { return _interface.count() == 1; }));
    ASSERT_TRUE(client.write("bye"));
    client.close();
    EXPECT_TRUE(eventually([&] { return _interface.connection(0).failed(); }));
    // The bytes sent before closing still arrive whole before the read failure.
    EXPECT_EQ(_interface.connection(0).received(), "bye");
}

// A 300-character name is expected to make the constructor throw an Exception.
TEST_F(NamedPipeServerTest, NameThatCannotBeServedThrows) {
    std::string long_name(300, 'x');
    EXPECT_THROW(WinListener(long_name.c_str(), _interface, _loop_thread.loop), Exception);
    _loop_thread.start();  // for TearDown
}

}  // namespace
