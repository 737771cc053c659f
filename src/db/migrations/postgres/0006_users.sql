-- Staff accounts. provider_id belonged to the single-sign-on login that was
-- later removed again.
CREATE TABLE users (
    user_id TEXT PRIMARY KEY NOT NULL,
    provider_id TEXT,
    username TEXT NOT NULL DEFAULT '',
    blocked BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TEXT NOT NULL,
    last_login_at TEXT NOT NULL
);
