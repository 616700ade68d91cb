// Metrics collection for auto annotation tasks.
//
// One include for the task's metrics: the window record and the debug-line
// attribute list (task_metrics.h), the thread-safe collector
// (metrics_collector.h) and the periodic uploader (metrics_uploader.h).
#pragma once

#include "brevanta_protocol/utils/auto_annotation_task/metrics_collector.h"
#include "brevanta_protocol/utils/auto_annotation_task/metrics_uploader.h"
#include "brevanta_protocol/utils/auto_annotation_task/task_metrics.h"
