// expect: FAIL - the page registered no test
// A page that registers no test case checks nothing and fails.
"use strict";
