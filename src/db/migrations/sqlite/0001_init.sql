-- Scene packages first: professions point at them.
CREATE TABLE career_worlds (
    slug TEXT PRIMARY KEY NOT NULL,
    version TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    file_path TEXT NOT NULL,
    uploaded_at TEXT NOT NULL
);

CREATE TABLE professions (
    slug TEXT PRIMARY KEY NOT NULL,
    title TEXT NOT NULL,
    description TEXT NOT NULL,
    stats TEXT NOT NULL,
    reward TEXT,
    career_world_scene_slug TEXT REFERENCES career_worlds (slug)
);
