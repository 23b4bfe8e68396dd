// openh264 behind VideoEncoder.
#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

#include "access_unit.h"
#include "encoder.h"
#include "quil/media/colour.h"
#include "vlog.h"

namespace quil::hostvideo {

namespace {

class OpenH264Encoder final : public VideoEncoder {
public:
  ~OpenH264Encoder() override {
    if (enc_) {
      enc_->Uninitialize();
      WelsDestroySVCEncoder(enc_);
    }
  }

  bool open(int w, int h, int fps, int kbps) {
    if (w < 16 || h < 16 || (w | h) & 1 || fps < 1 || kbps < 1) return false;
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) {
      vlog("enc", "%s failed: 0x%08lx", "the H.264 encoder", 1ul);
      enc_ = nullptr;
      return false;
    }
    int trace = WELS_LOG_ERROR;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &trace);
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = w;
    p.iPicHeight = h;
    p.fMaxFrameRate = float(fps);
    p.iTargetBitrate = kbps * 1000;
    p.iRCMode = RC_BITRATE_MODE;
    // The capture thread holds frames back for the queue itself; the encoder must code what it gets.
    p.bEnableFrameSkip = false;
    p.uiIntraPeriod = 0;  // IDR pictures only when asked
    p.iMultipleThreadIdc = 1;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    p.iMinQp = 18;
    p.iMaxQp = 51;
    p.iEntropyCodingModeFlag = 0;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bEnableLongTermReference = false;
    p.bEnableSceneChangeDetect = false;  // key frames come when the capture thread asks
    p.iLoopFilterDisableIdc = 0;
    SSpatialLayerConfig& l = p.sSpatialLayers[0];
    l.iVideoWidth = w;
    l.iVideoHeight = h;
    l.fFrameRate = float(fps);
    l.iSpatialBitrate = p.iTargetBitrate;
    l.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.uiProfileIdc = PRO_BASELINE;
    const int rc = enc_->InitializeExt(&p);
    if (rc != cmResultSuccess) {
      vlog("enc", "%s failed: 0x%08lx", "the encoder's settings", static_cast<unsigned long>(rc));
      return false;
    }
    int format = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    w_ = w, h_ = h, fps_ = fps, kbps_ = kbps;
    u_.resize(size_t(w / 2) * (h / 2));
    v_.resize(u_.size());
    vlog("enc", "H.264 %dx%d at %d frames a second, %d kbit/s %s, %s (%s)", w, h, fps, kbps, "CBR", "QP from 18",
         name_.c_str());
    return true;
  }

  int encode(const uint8_t* nv12, bool key, uint64_t capture_us, EncodedFrame* out) override {
    out->bytes.clear();
    out->key = false;
    if (!enc_ || !nv12) return -1;
    // NV12 in, I420 at openh264's door: the luma is used in place, the chroma split.
    media::nv12_uv_split(nv12 + size_t(w_) * h_, w_, h_, u_.data(), v_.data());
    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w_;
    pic.iPicHeight = h_;
    pic.iStride[0] = w_;
    pic.iStride[1] = pic.iStride[2] = w_ / 2;
    pic.pData[0] = const_cast<uint8_t*>(nv12);
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    pic.uiTimeStamp = static_cast<long long>(capture_us / 1000);
    if (key) enc_->ForceIntraFrame(true);
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    const int rc = enc_->EncodeFrame(&pic, &info);
    if (rc != cmResultSuccess) {
      vlog("enc", "%s failed: 0x%08lx", "a frame in", static_cast<unsigned long>(rc));
      return -1;
    }
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return 0;
    for (int i = 0; i < info.iLayerNum; ++i) {
      const SLayerBSInfo& layer = info.sLayerInfo[i];
      size_t size = 0;
      for (int n = 0; n < layer.iNalCount; ++n) size += size_t(layer.pNalLengthInByte[n]);
      out->bytes.insert(out->bytes.end(), layer.pBsBuf, layer.pBsBuf + size);
    }
    bool idr = info.eFrameType == videoFrameTypeIDR;
    cleaner_.fix(out->bytes, &idr);
    out->key = idr && !out->bytes.empty();
    return 0;
  }

  void set_rate(int kbps) override {
    if (!enc_ || kbps <= 0) return;
    SBitrateInfo b;
    b.iLayer = SPATIAL_LAYER_ALL;
    b.iBitrate = kbps * 1000;
    enc_->SetOption(ENCODER_OPTION_BITRATE, &b);
    kbps_ = kbps;
  }
  void set_sharpening(bool on) override {
    if (!enc_ || on == sharpening_) return;
    SEncParamExt q;
    std::memset(&q, 0, sizeof q);
    if (enc_->GetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &q) != cmResultSuccess) return;
    q.iRCMode = on ? RC_TIMESTAMP_MODE : RC_BITRATE_MODE;
    q.iTargetBitrate = kbps_ * 1000;
    q.sSpatialLayers[0].iSpatialBitrate = kbps_ * 1000;
    const int rc = enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &q);
    if (rc != cmResultSuccess) {
      vlog("enc", "%s failed: 0x%08lx", "the sharpening's rate control", static_cast<unsigned long>(rc));
      return;
    }
    sharpening_ = on;
  }
  int rate_kbps() const override { return kbps_; }
  int width() const override { return w_; }
  int height() const override { return h_; }
  int frame_rate() const override { return fps_; }
  const std::string& name() const override { return name_; }
  uint64_t filler_taken() override { return cleaner_.take_filler(); }

private:
  ISVCEncoder* enc_ = nullptr;
  int w_ = 0, h_ = 0, fps_ = 0, kbps_ = 0;
  bool sharpening_ = false;
  std::vector<uint8_t> u_, v_;
  AccessUnitCleaner cleaner_;
  std::string name_ = "openh264 (software)";
};

}  // namespace

std::unique_ptr<VideoEncoder> media_h264_encoder_open(int w, int h, int fps, int kbps) {
  auto e = std::make_unique<OpenH264Encoder>();
  if (!e->open(w, h, fps, kbps)) return nullptr;
  return e;
}

}  // namespace quil::hostvideo
