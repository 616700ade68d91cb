// Feeds the upload path's metrics records into a task's `MetricsCollector`.
//
// Thread-safety: as the collector's (every call takes its lock); may be called
// from the upload worker and from any thread that drops a batch.
// Ownership: borrows the collector, which must outlive this adapter.
#pragma once

#include "brevanta_protocol/auto_annotation_task/annotation_uploader.h"
#include "brevanta_protocol/utils/auto_annotation_task/metrics_collector.h"

namespace brevanta_protocol {

class CollectorUploadMetrics final : public UploadMetricsRecorder {
 public:
  explicit CollectorUploadMetrics(MetricsCollector& collector) : collector_(collector) {}

  void update_frame_drop_chance(double frame_drop_chance) override {
    collector_.update_frame_drop_chance(frame_drop_chance);
  }
  void record_annotations_uploaded(int count, runtime::Duration upload_time) override {
    collector_.record_annotations_uploaded(count, upload_time);
  }
  void record_annotations_failed(int count, runtime::Duration upload_time) override {
    collector_.record_annotations_failed(count, upload_time);
  }
  void record_batch_dropped(int count) override { collector_.record_batch_dropped(count); }

 private:
  MetricsCollector& collector_;
};

}  // namespace brevanta_protocol
