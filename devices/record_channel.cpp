/*
 * Captures the guest's microphone input. Start makes a recorder and, in CELT mode, an encoder,
 * posts the mode and a start mark, then starts the recorder. Each captured frame reaches
 * push_frame, which takes a message from a fixed pool, encodes the frame if needed, marshals it
 * with a timestamp and posts it. The message's release puts it back in the pool, so the pool
 * bounds how many frames are in flight and a frame that finds it empty is dropped. Stop,
 * disconnect and destruction go through clear, and abort reads the recorder under _recorder_lock.
 */
#include "devices/record_channel.h"

#include "devices/playback_channel.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"
#include "transport/protocol/marshaller.h"
#include "winapi/winsock2.h"

#include <cstring>

RecordSamplesMessage::RecordSamplesMessage(RecordChannel& channel)
    : RedPeer::OutMessage(SPICE_MSGC_RECORD_DATA), _channel(channel) {}

// Called when the transport is done with the message; it goes back to its channel's pool for
// reuse.
void RecordSamplesMessage::release() {
    _channel.release_message(this);
}

RecordChannel::RecordChannel(ChannelClient& client, uint8_t id)
    : RecordChannel(client, id, new Handler(*this)) {}

RecordChannel::RecordChannel(ChannelClient& client, uint8_t id, Handler* handler)
    : RedChannel(client, SPICE_CHANNEL_RECORD, id, handler, 4),
      _handler(*handler),
      _mode(SPICE_AUDIO_DATA_MODE_RAW),
      _codec(nullptr),
      _frame_bytes(0),
      _compressed(),
      _lossy(SessionBlock::record_lossy()) {
    // All POOL_SIZE data messages exist from the start; get_message hands them out and
    // release_message takes them back.
    for (int i = 0; i < POOL_SIZE; i++) {
        _pool.push_back(new RecordSamplesMessage(*this));
    }
    handler->set_common_handlers();
    handler->set_handler<SPICE_MSG_RECORD_START>(&RecordChannel::handle_start);

    // Lossy recording is offered only where CELT can be encoded.
    bool celt = snd_codec_celt051_available();
    // on_link_reponse may clear _lossy later when the server lacks compression, and select_mode
    // then picks raw.
    if (_lossy && celt) {
        set_cap(SPICE_RECORD_CAP_COMPRESS);
        set_cap(SPICE_RECORD_CAP_CELT_0_5_1);
    }
    LOG_INFO("record client caps, recoder compress:%d, celt051:%d, opus:%d", _lossy, celt ? 1 : 0, 0);
}

RecordChannel::~RecordChannel() {
    // Queued data messages come back to the pool before the pool goes.
    clear_outgoing_messages();
    clear();
    // The pool is emptied under its lock, after clear has stopped and dropped the recorder.
    Lock lock(_pool_lock);
    for (RecordSamplesMessage* message : _pool) {
        delete message;
    }
    _pool.clear();
}

bool RecordChannel::abort() {
    {
        Lock guard(_recorder_lock);
        if (_recorder && !_recorder->abort()) {
            return false;
        }
    }
    return RedChannel::abort();
}

WaveRecordAbstract* RecordChannel::create_recorder(uint32_t samples_per_sec, uint32_t channels,
                                                   uint32_t frame_samples) {
    return Platform::create_recorder(*this, samples_per_sec, channels, frame_samples);
}

void RecordChannel::on_link_reponse() {
    LOG_INFO("recoder compress %d mode %d", _lossy, _mode);
    // Lossy recording needs the server's compression capability too; without it, every later start
    // selects raw mode.
    if (_lossy && !peer_has_capability(SPICE_RECORD_CAP_COMPRESS)) {
        _lossy = 0;
    }
    sockaddr_in local = {};
    int length = sizeof(local);
    int local_port = 0;
    if (getsockname(get_socket(), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        local_port = local.sin_port;
    }
    // The server's port as the client keeps it, and the local port as the socket address holds it (network
    // byte order, printed as it is).
    int server_port = get_client().get_connection_options(SPICE_CHANNEL_RECORD).unsecure_port;
    LOG_INFO("RecordChannel %d id %d  sport %d cport %d", _lossy, get_id(), server_port, local_port);
}

void RecordChannel::select_mode() {
    _mode = SPICE_AUDIO_DATA_MODE_RAW;
    // CELT needs lossy recording, the server's CELT capability and record algorithm 1; anything
    // else records raw.
    if (_lossy && peer_has_capability(SPICE_RECORD_CAP_CELT_0_5_1) && SessionBlock::record_algorithm() == 1) {
        _mode = SPICE_AUDIO_DATA_MODE_CELT_0_5_1;
    }
}

void RecordChannel::set_celt_quality() {
    LOG_INFO("recoder compress %d mode %d", _lossy, _mode);
    if (!_lossy || _mode != SPICE_AUDIO_DATA_MODE_CELT_0_5_1) {
        return;
    }
    uint32_t quality = SessionBlock::record_quality();
    LOG_INFO("recoder compress %d mode %d quality %d", _lossy, _mode, quality);
    // Quality picks the compressed size of one frame: 1 gives 166 bytes, 2 gives 83, 3 gives 41,
    // and any other value logs an error and keeps 83.
    uint32_t bytes = 83;
    switch (quality) {
        case 1:
            bytes = 166;
            break;
        case 2:
            bytes = 83;
            break;
        case 3:
            bytes = 41;
            break;
        default:
            LOG_ERROR("invalid celt compress quality:%d, set to default", quality);
            break;
    }
    // The size is set only on a codec in CELT mode; without one, nothing changes.
    if (_codec && _codec->mode == SND_CODEC_MODE_CELT_0_5_1) {
        _codec->compressed_bytes = bytes;
        LOG_INFO("set playback celt compress quality to %d, nQulity:%d", quality, bytes);
    }
}

void RecordChannel::handle_start(const SpiceMsgRecordStart& start) {
    LOG_INFO("start data channel %d format %d fre %d", start.channels, start.format, start.frequency);
    // Start is removed and stop installed before the checks, so a refused or failed start still
    // waits for a stop or a disconnect before another start is handled.
    _handler.remove_handler(SPICE_MSG_RECORD_START);
    _handler.set_handler<SPICE_MSG_RECORD_STOP>(&RecordChannel::handle_stop);
    if (start.format != SPICE_AUDIO_FMT_S16) {
        THROW("unexpected format");
    }
    if (start.channels != 2) {
        THROW("unexpected number of channels");
    }
    // Below 512 Hz the capture ring had no buffer and its index divided by zero.
    if (start.frequency < AUDIO_MIN_RATE || start.frequency > AUDIO_MAX_RATE) {
        THROW("unexpected frequency %u", start.frequency);
    }
    // A codec left by a start whose recorder could not be made is replaced.
    if (_codec) {
        snd_codec_destroy_celt051(_codec);
        snd_codec_free(_codec);
        _codec = nullptr;
    }
    select_mode();
    // Raw frames hold 480 samples; CELT frames hold the codec's frame size, so each captured frame
    // is exactly one unit to encode.
    uint32_t frame_samples = 480;
    if (_mode == SPICE_AUDIO_DATA_MODE_CELT_0_5_1) {
        int result = snd_codec_create(&_codec, _mode, start.frequency, SND_CODEC_ENCODE);
        if (result != SND_CODEC_OK) {
            // Recording goes on uncompressed.
            LOG_ERROR("create record encoder failed, ret:%d, mode:%d, frequency:%u, recover data mode to RAW",
                      result, _mode, start.frequency);
            snd_codec_free(_codec);
            _codec = nullptr;
            _mode = SPICE_AUDIO_DATA_MODE_RAW;
        } else {
            set_celt_quality();
            frame_samples = SND_CODEC_CELT_FRAME_SAMPLES;
        }
    }
    // Made outside the lock and moved in under it, as in playback. When it fails, nothing is sent
    // and the codec stays until the next start or clear.
    try {
        std::unique_ptr<WaveRecordAbstract> recorder(
            create_recorder(start.frequency, start.channels, frame_samples));
        Lock guard(_recorder_lock);
        _recorder = std::move(recorder);
    } catch (...) {
        LOG_WARN("create recorder failed");
        return;
    }
    // Two bytes per sample per channel: 480 stereo samples make 1920 bytes.
    _frame_bytes = frame_samples * start.channels * 16 / 8;
    send_mode();
    send_start_mark();
    _recorder->start();
    LOG_INFO("recoder compress %d mode %d", _lossy, _mode);
}

void RecordChannel::handle_stop() {
    _handler.set_handler<SPICE_MSG_RECORD_START>(&RecordChannel::handle_start);
    _handler.remove_handler(SPICE_MSG_RECORD_STOP);
    // Recorder and codec are cleared only if a recorder exists; a start whose recorder failed
    // keeps its codec until the next start replaces it.
    if (_recorder) {
        clear();
    }
}

void RecordChannel::send_mode() {
    Message* message = new Message(SPICE_MSGC_RECORD_MODE);
    // The tick count timestamps the mode; if marshalling fails, the message is released and
    // nothing is sent.
    SpiceMsgcRecordMode mode = {GetTickCount(), _mode};
    if (!spice_marshall_message(get_marshallers(), msgc_record_mode, message->marshaller(), &mode)) {
        message->release();
        return;
    }
    post_message(message);
}

void RecordChannel::send_start_mark() {
    Message* message = new Message(SPICE_MSGC_RECORD_START_MARK);
    SpiceMsgcRecordStartMark mark = {GetTickCount()};
    if (!spice_marshall_message(get_marshallers(), msgc_record_start_mark, message->marshaller(), &mark)) {
        message->release();
        return;
    }
    post_message(message);
}

void RecordChannel::on_disconnect() {
    clear();
    // A connection that ended while recording (or in a start that failed) must not leave the next one
    // without its start handler: the server starts recording afresh on it.
    _handler.set_handler<SPICE_MSG_RECORD_START>(&RecordChannel::handle_start);
    _handler.remove_handler(SPICE_MSG_RECORD_STOP);
}

void RecordChannel::clear() {
    // Stopped before it is dropped. The recorder is moved out under the lock and deleted after the
    // guard releases, because gone is declared first and destroyed last.
    if (_recorder) {
        _recorder->stop();
        std::unique_ptr<WaveRecordAbstract> gone;
        Lock guard(_recorder_lock);
        gone = std::move(_recorder);
    }
    if (_codec) {
        snd_codec_destroy_celt051(_codec);
        snd_codec_free(_codec);
        _codec = nullptr;
    }
}

// Triggers are added to and removed from this channel's process loop, so their events are handled
// there.
void RecordChannel::add_event_source(EventSources::Trigger& trigger) {
    get_process_loop().add_trigger(trigger);
}

void RecordChannel::remove_event_source(EventSources::Trigger& trigger) {
    get_process_loop().remove_trigger(trigger);
}

// Returns null when every message is out; push_frame then drops the frame.
RecordSamplesMessage* RecordChannel::get_message() {
    Lock lock(_pool_lock);
    if (_pool.empty()) {
        return nullptr;
    }
    RecordSamplesMessage* message = _pool.front();
    _pool.pop_front();
    return message;
}

void RecordChannel::release_message(RecordSamplesMessage* message) {
    Lock lock(_pool_lock);
    _pool.push_back(message);
}

// Every path that gives up returns the message to the pool, so a dropped frame never loses one.
void RecordChannel::push_frame(const uint8_t* frame, uint32_t size) {
    RecordSamplesMessage* message = get_message();
    if (!message) {
        LOG_DEBUG("blocked");
        return;
    }
    const uint8_t* data = frame;
    if (_mode == SPICE_AUDIO_DATA_MODE_CELT_0_5_1) {
        // In CELT mode, only a frame of exactly SND_CODEC_CELT_FRAME_BYTES is encoded, and only
        // with a codec in CELT mode; any other frame is dropped, as is one the encoder rejects
        // with a negative result.
        if (!_codec || _codec->mode != SND_CODEC_MODE_CELT_0_5_1 || size != SND_CODEC_CELT_FRAME_BYTES) {
            release_message(message);
            return;
        }
        int encoded = snd_codec_encode_celt051(_codec, frame, _compressed, sizeof(_compressed));
        if (encoded < 0) {
            release_message(message);
            return;
        }
        data = _compressed;
        size = uint32_t(encoded);
    }
    // The message is reused, so it is reset to a fresh record data message before the packet
    // header, a tick count, is marshalled; the samples, raw or encoded, are copied after it into
    // space reserved for exactly size bytes.
    message->reset(SPICE_MSGC_RECORD_DATA);
    SpiceMsgcRecordPacket packet = {GetTickCount()};
    if (!spice_marshall_message(get_marshallers(), msgc_record_data, message->marshaller(), &packet)) {
        release_message(message);
        return;
    }
    std::memcpy(spice_marshaller_reserve_space(message->marshaller(), size), data, size);
    post_message(message);
}
