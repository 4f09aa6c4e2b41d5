// Reads a log with go-logfmt's decoder and requires every line to be one
// record of exactly time, level and msg, in that order. Prints each record's
// level and its decoded message in hexadecimal, one record a line; exits 1
// with the parser's error at the first line it does not accept.
package main

import (
	"bufio"
	"encoding/hex"
	"fmt"
	"os"
	"time"

	"github.com/go-logfmt/logfmt"
)

var levels = map[string]bool{
	"panic": true, "fatal": true, "error": true, "warning": true, "info": true, "debug": true,
}

func fail(line int, format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "line %d: %s\n", line, fmt.Sprintf(format, args...))
	os.Exit(1)
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: logfmt-check LOG")
		os.Exit(2)
	}
	file, err := os.Open(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	defer file.Close()
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()

	dec := logfmt.NewDecoder(file)
	want := []string{"time", "level", "msg"}
	line := 0
	for dec.ScanRecord() {
		line++
		values := map[string]string{}
		n := 0
		for dec.ScanKeyval() {
			if n >= len(want) || string(dec.Key()) != want[n] {
				fail(line, "key %q where %v were expected", dec.Key(), want)
			}
			if dec.Value() == nil {
				fail(line, "key %q without a value", dec.Key())
			}
			values[want[n]] = string(dec.Value())
			n++
		}
		if dec.Err() != nil {
			break
		}
		if n != len(want) {
			fail(line, "%d keys where %v were expected", n, want)
		}
		if _, err := time.Parse(time.RFC3339, values["time"]); err != nil {
			fail(line, "time: %v", err)
		}
		if !levels[values["level"]] {
			fail(line, "level %q", values["level"])
		}
		fmt.Fprintf(out, "%s %s\n", values["level"], hex.EncodeToString([]byte(values["msg"])))
	}
	if err := dec.Err(); err != nil {
		out.Flush()
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
