#pragma once
// A header only the worker may include.
