/*
 * Wraps one OpenH264 encoder so that I420 frames can be pushed through it and their compressed
 * size counted. The constructor stores the handle in encoder_ only once creation and InitializeExt
 * have succeeded. encode() uses that handle without a null test, so ok() has to be checked first.
 */
#include "encoder_bench_openh264.h"

#include <codec_api.h>

#include <cstring>

namespace bench {

OpenH264::OpenH264(int width, int height, int fps, int bitrate) : width_(width), height_(height) {
  ISVCEncoder* enc = nullptr;
  if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return;
  // The settings libwebrtc's H.264 encoder uses for screen sharing.
  SEncParamExt p;
  enc->GetDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = width;
  p.iPicHeight = height;
  p.iTargetBitrate = bitrate;
  p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
  p.iRCMode = RC_BITRATE_MODE;
  p.fMaxFrameRate = float(fps);
  p.bEnableFrameSkip = false;
  p.uiIntraPeriod = 0;
  p.uiMaxNalSize = 0;
  p.iMultipleThreadIdc = 1;
  p.iNumRefFrame = 1;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.iSpatialLayerNum = 1;
  p.sSpatialLayers[0].iVideoWidth = width;
  p.sSpatialLayers[0].iVideoHeight = height;
  p.sSpatialLayers[0].fFrameRate = float(fps);
  p.sSpatialLayers[0].iSpatialBitrate = bitrate;
  p.sSpatialLayers[0].iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
  p.sSpatialLayers[0].sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  // Slices are capped at 1200 bytes, so one frame can come out as many NAL units, which encode()
  // has to add up.
  p.sSpatialLayers[0].sSliceArgument.uiSliceSizeConstraint = 1200;
  // encoder_ is still null here, so the destructor would skip this encoder; it has to be destroyed
  // on the spot.
  if (enc->InitializeExt(&p) != 0) {
    WelsDestroySVCEncoder(enc);
    return;
  }
  int format = videoFormatI420;
  enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
  encoder_ = enc;
}

OpenH264::~OpenH264() {
  if (auto* enc = static_cast<ISVCEncoder*>(encoder_)) {
    enc->Uninitialize();
    WelsDestroySVCEncoder(enc);
  }
}

int OpenH264::encode(const uint8_t* y, const uint8_t* u, const uint8_t* v, int64_t timestamp_ms) {
  auto* enc = static_cast<ISVCEncoder*>(encoder_);
  SSourcePicture pic;
  std::memset(&pic, 0, sizeof(pic));
  pic.iPicWidth = width_;
  pic.iPicHeight = height_;
  pic.iColorFormat = videoFormatI420;
  pic.uiTimeStamp = timestamp_ms;
  pic.iStride[0] = width_;
  // Chroma rows are packed at half the luma width: 1280 gives 640.
  pic.iStride[1] = pic.iStride[2] = width_ / 2;
  pic.pData[0] = const_cast<uint8_t*>(y);
  pic.pData[1] = const_cast<uint8_t*>(u);
  pic.pData[2] = const_cast<uint8_t*>(v);
  SFrameBSInfo info;
  std::memset(&info, 0, sizeof(info));
  if (enc->EncodeFrame(&pic, &info) != 0) return -1;
  // Stays 0 when the encoder returns no layers, which keeps that case distinct from the -1 of a
  // failed call.
  int bytes = 0;
  for (int l = 0; l < info.iLayerNum; ++l)
    for (int n = 0; n < info.sLayerInfo[l].iNalCount; ++n) bytes += info.sLayerInfo[l].pNalLengthInByte[n];
  return bytes;
}

}  // namespace bench
