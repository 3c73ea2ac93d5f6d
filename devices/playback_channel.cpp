/*
 * Drives guest audio playback through message handlers that are installed and removed as the state
 * changes. A mode message records raw or CELT and installs the start handler, or swaps the data
 * handler while playing. Start checks the format, makes the CELT decoder and the output player,
 * sizes one frame and installs the data and stop handlers. Each data packet is checked or decoded,
 * then play writes it to the player and moves the client's multimedia clock. Stop and clear undo
 * this, clear on disconnect and destruction, and _player is set and dropped only under
 * _player_lock because abort reads it.
 */
#include "devices/playback_channel.h"

#include "platform/platform.h"
#include "platform/session_block.h"
#include "runtime/exception.h"
#include "runtime/log.h"

// The handler is made here and passed in, so the private constructor can keep a typed reference
// while RedChannel receives the same object.
PlaybackChannel::PlaybackChannel(ChannelClient& client, uint8_t id)
    : PlaybackChannel(client, id, new Handler(*this)) {}

PlaybackChannel::PlaybackChannel(ChannelClient& client, uint8_t id, Handler* handler)
    : RedChannel(client, SPICE_CHANNEL_PLAYBACK, id, handler, 2),
      _handler(*handler),
      _mode(SPICE_AUDIO_DATA_MODE_INVALID),
      _frame_bytes(0),
      _codec(nullptr),
      _playing(false),
      _frame_count(0),
      _volume(0),
      _lossy(SessionBlock::playback_lossy()),
      _celt_dropped(false) {
    handler->set_common_handlers();
    handler->set_handler<SPICE_MSG_PLAYBACK_MODE>(&PlaybackChannel::handle_mode);

    // Lossy playback is offered only where CELT can be decoded.
    bool celt = snd_codec_celt051_available();
    uint32_t algorithm = SessionBlock::playback_algorithm();
    uint32_t quality = SessionBlock::playback_quality();
    // The session's algorithm and quality go in capability words 4 and 5 only with the lossy
    // offer; volume and 448-sample frames are offered in every case.
    if (_lossy && celt) {
        set_cap(SPICE_PLAYBACK_CAP_COMPRESS);
        set_cap(SPICE_PLAYBACK_CAP_CELT_0_5_1);
        set_cap_word(4, algorithm);
        set_cap_word(5, quality);
    }
    set_cap(SPICE_PLAYBACK_CAP_VOLUME);
    set_cap(SPICE_PLAYBACK_CAP_FRAME_448);

    handler->set_handler<SPICE_MSG_PLAYBACK_VOLUME>(&PlaybackChannel::handle_volume);
    handler->set_handler<SPICE_MSG_PLAYBACK_MUTE>(&PlaybackChannel::handle_mute);
    LOG_INFO("playback client caps, compress:%d, celt051:%d, opus:%d algorithm:%d qulity %d", _lossy,
             celt ? 1 : 0, 0, algorithm, quality);
}

PlaybackChannel::~PlaybackChannel() {
    clear();
}

// The player aborts first, under the lock so clear cannot drop it meanwhile; if it refuses, the
// channel's own abort is not attempted and false is returned.
bool PlaybackChannel::abort() {
    {
        Lock guard(_player_lock);
        if (_player && !_player->abort()) {
            return false;
        }
    }
    return RedChannel::abort();
}

WavePlaybackAbstract* PlaybackChannel::create_player(uint32_t samples_per_sec, uint32_t channels,
                                                     uint32_t frame_samples) {
    return Platform::create_player(samples_per_sec, channels, frame_samples);
}

void PlaybackChannel::set_data_handler() {
    if (_mode == SPICE_AUDIO_DATA_MODE_RAW) {
        _handler.set_handler<SPICE_MSG_PLAYBACK_DATA>(&PlaybackChannel::handle_raw_data);
    } else if (_mode == SPICE_AUDIO_DATA_MODE_CELT_0_5_1) {
        _handler.set_handler<SPICE_MSG_PLAYBACK_DATA>(&PlaybackChannel::handle_compressed_data);
    } else {
        THROW("invalid mode");
    }
}

// An unknown mode throws and leaves _mode unchanged. While playing, the data handler is swapped at
// once; otherwise the mode waits for a start.
void PlaybackChannel::handle_mode(const SpiceMsgPlaybackMode& mode) {
    if (mode.mode != SPICE_AUDIO_DATA_MODE_RAW && mode.mode != SPICE_AUDIO_DATA_MODE_CELT_0_5_1) {
        THROW("invalid mode");
    }
    _mode = mode.mode;
    if (_playing) {
        set_data_handler();
    } else {
        _handler.set_handler<SPICE_MSG_PLAYBACK_START>(&PlaybackChannel::handle_start);
    }
}

void PlaybackChannel::handle_start(const SpiceMsgPlaybackStart& start) {
    // The start handler is removed first, so a second start while playing finds no handler and is
    // ignored.
    _handler.remove_handler(SPICE_MSG_PLAYBACK_START);
    _handler.set_handler<SPICE_MSG_PLAYBACK_STOP>(&PlaybackChannel::handle_stop);
    // A player left from an earlier start, after a stop, is reused with its codec and frame size,
    // and nothing in this message is checked again.
    if (!_player) {
        if (start.format != SPICE_AUDIO_FMT_S16) {
            THROW("unexpected format");
        }
        if (start.channels != 2) {
            THROW("unexpected number of channels");
        }
        // The ring's arithmetic holds only for these rates (below 1000 Hz it divided by zero).
        if (start.frequency < AUDIO_MIN_RATE || start.frequency > AUDIO_MAX_RATE) {
            THROW("unexpected frequency %u", start.frequency);
        }
        uint32_t frame_samples;
        if (_mode == SPICE_AUDIO_DATA_MODE_RAW) {
            // Raw frames hold 448 samples when the server announced that capability, else 480.
            frame_samples = peer_has_capability(SPICE_PLAYBACK_CAP_FRAME_448) ? 448 : 480;
        } else if (!snd_codec_celt051_available()) {
            // CELT without a codec still gets a player sized for CELT frames;
            // handle_compressed_data then drops every packet.
            warn_celt_dropped();
            frame_samples = SND_CODEC_CELT_FRAME_SAMPLES;
        } else {
            if (snd_codec_create(&_codec, _mode, start.frequency, SND_CODEC_DECODE) != SND_CODEC_OK) {
                snd_codec_free(_codec);
                _codec = nullptr;
                THROW("create decoder");
            }
            frame_samples = SND_CODEC_CELT_FRAME_SAMPLES;
        }
        // The player is made outside the lock and only moved in under it, so abort never waits
        // while the device opens. If it cannot be made, every handler from data through mute is
        // removed and _playing stays false.
        try {
            std::unique_ptr<WavePlaybackAbstract> player(
                create_player(start.frequency, start.channels, frame_samples));
            Lock guard(_player_lock);
            _player = std::move(player);
        } catch (...) {
            LOG_WARN("create player failed");
            disable_handlers();
            return;
        }
        // Two bytes per sample per channel: 480 stereo samples are 1920 bytes, 448 are 1792.
        _frame_bytes = frame_samples * start.channels * 16 / 8;
    }
    _playing = true;
    _frame_count = 0;
    set_data_handler();
}

void PlaybackChannel::disable_handlers() {
    for (uint16_t id = SPICE_MSG_PLAYBACK_DATA; id <= SPICE_MSG_PLAYBACK_MUTE; id++) {
        _handler.remove_handler(id);
    }
}

void PlaybackChannel::handle_stop() {
    _handler.remove_handler(SPICE_MSG_PLAYBACK_STOP);
    _handler.remove_handler(SPICE_MSG_PLAYBACK_DATA);
    _handler.set_handler<SPICE_MSG_PLAYBACK_START>(&PlaybackChannel::handle_start);
    if (_player) {
        _player->stop();
    }
    _playing = false;
}

void PlaybackChannel::play(const uint8_t* data, uint32_t size, uint32_t time) {
    // _frame_count restarts at 0 on each start, so the clock is set from the first packet and then
    // every 1000th, to the packet's time less the player's reported delay.
    if (_frame_count % 1000 == 0) {
        get_client().set_mm_time(time - _player->get_delay_ms());
    }
    _frame_count++;
    _player->write(data, size);
}

// The server chose CELT though it was not offered: the channel stays up and plays nothing.
void PlaybackChannel::warn_celt_dropped() {
    if (!_celt_dropped) {
        LOG_WARN("CELT audio from the server is dropped: this build has no CELT codec");
        _celt_dropped = true;
    }
}

void PlaybackChannel::handle_raw_data(const SpiceMsgPlaybackPacket& packet) {
    // Packets up to one frame are played as they are; a longer one throws.
    if (packet.data_size > _frame_bytes) {
        THROW("unexpected frame size");
    }
    play(packet.data, packet.data_size, packet.time);
}

void PlaybackChannel::handle_compressed_data(const SpiceMsgPlaybackPacket& packet) {
    if (!snd_codec_celt051_available()) {
        warn_celt_dropped();
        return;
    }
    // The output buffer holds one frame; decoded receives the byte count actually produced, and
    // only that much is played.
    _decoded.resize(_frame_bytes);
    uint32_t decoded = 0;
    int result = snd_codec_decode_celt051(_codec, packet.data, packet.data_size, _decoded.data(), &decoded);
    if (result != SND_CODEC_OK) {
        LOG_ERROR("decode failed %d size %u", result, packet.data_size);
        THROW("decode failed");
    }
    play(_decoded.data(), decoded, packet.time);
}

void PlaybackChannel::handle_volume(const SpiceMsgAudioVolume& volume) {
    if (volume.nchannels == 0) {
        return;
    }
    // Channel 0 goes in the low 16 bits and channel 1 in the high 16, so 0x1000 and 0x2000 give
    // 0x20001000; with one channel the high half is 0 and channels past two are ignored. The value
    // is stored while stopped but reaches the player only while playing.
    _volume = volume.volume[0];
    if (volume.nchannels >= 2) {
        _volume |= uint32_t(volume.volume[1]) << 16;
    }
    if (_playing) {
        _player->set_volume(_volume);
    }
}

void PlaybackChannel::handle_mute(const SpiceMsgAudioMute& mute) {
    if (_playing) {
        _player->set_mute(mute.mute != 0);
    }
}

void PlaybackChannel::clear() {
    // Back to idle: a data message after the player is gone must not reach a data handler, and the next
    // connection starts with a mode message.
    _handler.remove_handler(SPICE_MSG_PLAYBACK_DATA);
    _handler.remove_handler(SPICE_MSG_PLAYBACK_START);
    _handler.remove_handler(SPICE_MSG_PLAYBACK_STOP);
    // _playing goes false before the player stops. The player is moved out under the lock, and
    // gone, declared before the guard, is destroyed after the guard releases, so the player is
    // deleted outside the lock.
    if (_player) {
        _playing = false;
        _player->stop();
        std::unique_ptr<WavePlaybackAbstract> gone;
        Lock guard(_player_lock);
        gone = std::move(_player);
    }
    _mode = SPICE_AUDIO_DATA_MODE_INVALID;
    // The CELT decoder is dropped too, so the next start makes a new one.
    if (_codec) {
        snd_codec_destroy_celt051(_codec);
        snd_codec_free(_codec);
        _codec = nullptr;
    }
}
